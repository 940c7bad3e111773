/*
 * Finds the gaps in a list of received slices and adds new ranges to it; both functions rely on
 * the list being sorted by offset and do not check it.
 */
#include "wNet/filexfer/download/download_slices.h"

#include <algorithm>

namespace wXfer {

std::vector<ReceivedSlice> ComputeSlicesToFetch(const std::vector<ReceivedSlice>& received) {
  std::vector<ReceivedSlice> holes;
  if (received.empty()) {
    holes.push_back(ReceivedSlice{0, 0, false});
    return holes;
  }
  const ReceivedSlice& first = received.front();
  if (first.offset != 0) holes.push_back(ReceivedSlice{0, first.offset, false});
  // Example: {100, 50} and {200, 100} give the holes {0, 100} and {150, 50}, then the tail {300,
  // 0}.
  int64_t end = first.offset + first.received_size;
  for (size_t i = 1; i < received.size(); ++i) {
    const ReceivedSlice& slice = received[i];
    if (slice.offset > end) holes.push_back(ReceivedSlice{end, slice.offset - end, false});
    end = slice.offset + slice.received_size;
  }
  holes.push_back(ReceivedSlice{end, 0, false});
  return holes;
}

int32_t MergeReceivedSlice(const ReceivedSlice& slice, std::vector<ReceivedSlice>& sorted) {
  // Finds the first entry that begins later, so the one before it is the candidate to grow. With
  // {0, 100} stored, {100, 50} makes it {0, 150} at index 0, while {200, 10} is inserted at index
  // 1.
  auto position = std::upper_bound(sorted.begin(), sorted.end(), slice.offset,
                                   [](int64_t offset, const ReceivedSlice& entry) { return offset < entry.offset; });
  if (position != sorted.begin()) {
    ReceivedSlice& before = *(position - 1);
    if (before.offset + before.received_size == slice.offset) {
      before.received_size += slice.received_size;
      return static_cast<int32_t>(position - 1 - sorted.begin());
    }
  }
  position = sorted.insert(position, slice);
  return static_cast<int32_t>(position - sorted.begin());
}

}  // namespace wXfer
