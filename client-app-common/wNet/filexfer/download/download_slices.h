// Slice arithmetic of downloads written in ranges: which ranges are still missing, how a newly
// written range joins the sorted list of received slices, and how the rest of a resource is cut into
// equal slices for parallel requests.
//
// Pure functions; any thread (the item calls them on the main runner, the download file on the
// file runner).
#pragma once

#include <cstdint>
#include <vector>

#include "wNet/filexfer/download/download_item.h"

namespace wXfer {

// The ranges still to fetch, sorted: the holes between the received slices and, last, the open
// tail {end, 0}. No received slices: [{0, 0}] (the whole resource).
std::vector<ReceivedSlice> ComputeSlicesToFetch(const std::vector<ReceivedSlice>& received);

// Joins `slice` to the sorted list: it grows the slice that ends exactly where it begins, else it is
// inserted in order. Answers the index of the slice that holds the new range. A following slice is
// never joined.
int32_t MergeReceivedSlice(const ReceivedSlice& slice, std::vector<ReceivedSlice>& sorted);

// Cuts `length` bytes from `offset` into about `count` slices of equal size, none smaller than
// `minimum_slice`, as slices to fetch: each {offset, size} but the last, which is open-ended
// {offset, 0}. A count of 0 or less, or a length that leaves no room for a second slice, gives the
// one open slice [{offset, 0}]. There are never more slices than
// length / max(length / count, minimum_slice): about `count` for a length far above it.
std::vector<ReceivedSlice> SplitRemainingContent(int64_t offset, int64_t length, int64_t minimum_slice, int32_t count);

}  // namespace wXfer
