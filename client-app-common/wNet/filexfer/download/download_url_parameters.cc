/*
 * Implements the construction, id lookup and counted release of the download request records.
 */
#include "wNet/filexfer/download/download_url_parameters.h"

namespace wXfer {

DownloadSaveInfo::DownloadSaveInfo(const Vek::CStringT<wchar_t>& file_path_text) : file_path(file_path_text) {}

DownloadSaveInfo::~DownloadSaveInfo() = default;

DownloadRequestContext::~DownloadRequestContext() {
  narrow_text1.Empty();
  narrow_text2.Empty();
}

DownloadUrlParameters::DownloadUrlParameters(const std::string& url_text, const Vek::CStringT<wchar_t>& file_path_text)
    : save_info_(std::make_shared<DownloadSaveInfo>(file_path_text)),
      url(url_text),
      guid_text_(own_guid.GetStr(Vek::VekGUID::kFormatBraces)) {}

// Members go in reverse order of declaration; the callback reference, declared first, goes last.
DownloadUrlParameters::~DownloadUrlParameters() = default;

// The reference points into this record, so it must not outlive it, and the answer changes once id
// is set.
const Vek::CStringT<wchar_t>& DownloadUrlParameters::guid() const {
  return id.IsEmpty() ? guid_text_ : id;
}

long DownloadUrlParameters::Release() const {
  // fetch_sub returns the old count, hence the minus 1. Acquire-release ordering makes other
  // holders' writes visible before the delete, and the local copy is returned because ref_count is
  // gone by then.
  const long left = ref_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

}  // namespace wXfer
