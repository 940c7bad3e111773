// Slice arithmetic of downloads written in ranges: which ranges are still missing and how a newly
// written range joins the sorted list of received slices.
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

}  // namespace wXfer
