// The description of a started download (`wXfer::DownloadCreateInfo`): built by the response handler
// when the response head arrives, read by the item and the jobs. Shared through std::shared_ptr.
//
// Threads: built on the main runner and read there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/vek_time.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/download/download_url_parameters.h"

namespace wXfer {

// Range support of a create info.
enum DownloadRangeSupport : int32_t {
  kRangeSupportNo = 0,       // the server does not serve ranges
  kRangeSupportYes = 1,      // the validators were taken from the response (ranges may be asked)
  kRangeSupportUnknown = 2,  // not known yet
};

class DownloadCreateInfo {
 public:
  DownloadCreateInfo(Vek::Time start_time, std::shared_ptr<DownloadSaveInfo> save_info);
  DownloadCreateInfo(const DownloadCreateInfo&) = default;
  DownloadCreateInfo& operator=(const DownloadCreateInfo&) = default;
  ~DownloadCreateInfo();

  // Set: the response starts a new item (the in-progress manager's own downloads); clear: it
  // continues an item that exists (a resumption or a slice).
  uint8_t creator_flag = 0;
  Vek::CStringT<wchar_t> guid;
  std::vector<std::string> url_chain;
  // Request texts the response handler fills; neither the item nor the jobs read them.
  std::string request_text1;
  std::string request_text2;
  std::string request_text3;
  Vek::Time start_time;
  int64_t total_bytes = 0;       // the response's content length; 0 when unknown
  int64_t total_size = 0;        // the total after "/" in Content-Range; 0 when absent
  int64_t save_info_offset = 0;  // the save info's offset when the response started
  bool aux_flag = false;         // carried; not read by the item or the jobs
  bool handler_flag = false;     // set by the response handler; not read by the item or the jobs
  bool aux_flag_on = true;       // carried; not read by the item or the jobs
  std::string aux_text;          // filled by the response handler
  DownloadInterruptReason result = DOWNLOAD_INTERRUPT_REASON_NONE;  // the response's verdict
  std::shared_ptr<DownloadSaveInfo> save_info;
  int64_t aux_value = -1;        // carried; not read by the item or the jobs
  std::string request_text;
  std::string mime_type;
  std::string original_mime_type;
  std::string last_modified;
  std::string etag;
  int32_t range_support = kRangeSupportUnknown;
  std::string method = "GET";
  bool keep_response_headers = false;  // every response header line goes to the response record
  std::map<std::string, std::string> request_headers;
  bool resume_option = false;    // the save info's resume option (legacy_mode)
  bool handler_flag2 = false;    // from the response handler
  // Set by the resource downloader when the response starts.
  xqv::ref_auto_ptr<DownloadUrlParameters> download_parameters;
};

}  // namespace wXfer
