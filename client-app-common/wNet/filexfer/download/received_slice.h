// `wXfer::DownloadItem::ReceivedSlice`: one stretch of a download file that has been received, as
// the download item records it and the resume cache keeps it.
#pragma once

#include <cstdint>

namespace wXfer {

struct ReceivedSlice {
  int64_t offset = 0;
  int64_t received_size = 0;
  bool finished = false;

  friend bool operator==(const ReceivedSlice&, const ReceivedSlice&) = default;
};

}  // namespace wXfer
