// The record every upload job and item keeps a copy of (`wXfer::UploadJobParams`): the source and
// its size, the multipart data of a resumed upload, the part size and the upload's parameters.
//
// A value; copies are independent (the parameters are shared by reference count). Used on the
// main thread; the upload file keeps its own copy of what it needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"

namespace wXfer {

// The part size of a multipart upload unless the parameters give one.
inline constexpr int64_t kDefaultUploadPartSize = 5 * 1048576;

struct UploadJobParams {
  Vek::CStringT<wchar_t> id;
  Vek::FilePath path;
  int64_t source_size = 0;
  int64_t upload_size = 0;  // 0 or less: the source size applies
  int64_t update_time = 0;  // the file's last-update time, 0 for a buffer
  std::string upload_id;
  int64_t recorded_part_size = 0;
  std::string server_path;
  std::string metadata;
  std::map<int32_t, std::string> part_tags;
  int32_t part_count = 0;
  bool resume = false;
  int64_t part_size = kDefaultUploadPartSize;
  std::string multipart_text;
  int32_t channel_type = 0;
  std::string upload_key;
  xqv::ref_auto_ptr<UploadUrlParameters> params;
};

}  // namespace wXfer
