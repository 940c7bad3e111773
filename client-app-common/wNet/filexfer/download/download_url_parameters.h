// The records of one download request: `wXfer::DownloadUrlParameters` (what to fetch and how) and
// `wXfer::DownloadSaveInfo` (where and how the bytes are stored), with the decryption options of a
// download (`wXfer::DownloadEncryptOptions`).
//
// The host and this library share these class definitions: the host fills the fields directly, so
// the order, widths and defaults of the fields below are a layout both sides keep.
//
// Counting: a parameters record is held through xqv::ref_auto_ptr; the last release deletes it
// through its virtual destructor, in the module that made it. The count is atomic (a record is
// handed from the host's thread to the main runner while the host may still hold its own
// reference). The save info is held by std::shared_ptr and outlives the parameters while a
// download destination still holds it.
//
// Threads: the host fills both records before it hands a request over; afterwards the engine writes
// only `callback` and `id` (the manager), the save info's `file_path`, `offset` and `file_offset`
// (the response handler, the parallel job and the item), all on the main runner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "veklib/guid.h"
#include "veklib/sensitive_string.h"
#include "wNet/filexfer/download/repeating_callback.h"
#include "wNet/request/helpers/cipher_stream_factory.h"

namespace wXfer {

// How a download is deciphered: alg EncryptAlg_None (no decryption), or one of the platform's two
// cipher modes with its keys. The keys are secrets: never logged.
struct DownloadEncryptOptions {
  Vek::EncryptAlg alg = Vek::EncryptAlg_None;
  Vek::CStringT<char> key_a;
  Vek::CStringT<char> key_b;
};

// Where and how a download's bytes are stored. Always held by std::shared_ptr.
class DownloadSaveInfo {
 public:
  explicit DownloadSaveInfo(const Vek::CStringT<wchar_t>& file_path_text);
  virtual ~DownloadSaveInfo();

  // True when either end of an explicit range is set ((0, -1) is explicit).
  bool HasExplicitRange() const { return range_from != -1 || range_to != -1; }

  Vek::FilePath aux_path;            // the host's; carried and copied, not read
  Vek::FilePath file_path;           // the requested target; rewritten when a resume continues in another file
  Vek::CStringT<wchar_t> name_text;  // the host's name text, kept with the item's request information
  int64_t range_from = -1;           // first byte of an explicit range; -1 open
  int64_t range_to = -1;             // last byte of an explicit range; -1 open
  int64_t offset = 0;                // where the transfer resumes (the request's range offset)
  int64_t file_offset = -1;          // where writing starts in the file when it differs; -1 same as offset
  std::string aux_text;              // the host's; carried and copied, not read
  bool aux_flag1 = false;            // the host's; carried and copied, not read
  bool aux_flag2 = false;
  bool aux_flag3 = false;
  int64_t aux_value = 0;             // the host's; carried and copied, not read
  // The resume option: the download is recorded for a later resume, an interrupted one stays
  // instead of being replaced, and a pause keeps the item.
  bool legacy_mode = false;
  bool move_first = false;           // final name: try a move before a copy
  bool always_move = false;          // final name: only by moving, replacing the target
  // Stream mode: the bytes go to this hook instead of a file (no file path needed), in order:
  // (data, length, position of the first byte, 0) for data, then once (null, 0, total bytes seen, 1)
  // at the end. Called on the file runner.
  std::function<void(const char* data, uint32_t length, int64_t position, int32_t end)> stream_hook;
  // Called on the main runner when the download's item has started: (id, response total).
  std::function<void(const Vek::CStringT<wchar_t>& id, int64_t total)> started_hook;
  bool use_mime_extension = false;   // the final name takes the extension of the response's MIME type
};

// The host's own description of a request, handed to its request delegate.
struct DownloadRequestContext {
  DownloadRequestContext() = default;
  DownloadRequestContext(const DownloadRequestContext&) = default;
  DownloadRequestContext& operator=(const DownloadRequestContext&) = default;
  // The narrow texts are emptied before they go.
  ~DownloadRequestContext();

  int32_t host_request = 0;  // non-zero: a host request (copied into the response record)
  int32_t word2 = 0;
  int32_t word3 = 0;
  Vek::CStringT<wchar_t> wide_text1;
  Vek::CStringT<wchar_t> wide_text2;
  Vek::CStringT<char> narrow_text1;
  Vek::CStringT<char> narrow_text2;
  bool flag = false;
};

// One download request. Counted through xqv::ref_auto_ptr (AddRef/Release below).
class DownloadUrlParameters {
 public:
  DownloadUrlParameters(const std::string& url, const Vek::CStringT<wchar_t>& file_path_text);
  DownloadUrlParameters(const DownloadUrlParameters&) = delete;
  DownloadUrlParameters& operator=(const DownloadUrlParameters&) = delete;
  virtual ~DownloadUrlParameters();

  // The download id everywhere in the engine: `id` when set, else the text of `own_guid` (the same
  // text on every call).
  const Vek::CStringT<wchar_t>& guid() const;
  const std::shared_ptr<DownloadSaveInfo>& save_info() const { return save_info_; }
  int64_t offset() const { return save_info_->offset; }

  // Counting for xqv::ref_auto_ptr: AddRef adds one; Release drops one and deletes the record at 0.
  long AddRef() const { return ref_count.fetch_add(1, std::memory_order_relaxed) + 1; }
  long Release() const;

  xqv::ref_auto_ptr<RepeatingCallBack> callback;  // the host's callback, stored by the manager
  std::string last_modified;         // Last-Modified validator of a resumed download
  std::string etag;                  // ETag validator of a resumed download
  bool use_if_range = true;          // send If-Range with a ranged request
  bool send_validators = false;      // send If-None-Match / If-Modified-Since
  std::string method = "GET";
  bool force_direct = false;         // connect without a proxy
 private:
  std::shared_ptr<DownloadSaveInfo> save_info_;
 public:
  std::string url;
  Vek::CStringT<wchar_t> id;         // the caller's id; the manager stores the derived id here
  Vek::VekGUID own_guid;             // a new GUID per record
  std::optional<DownloadRequestContext> request_context;
  std::optional<int32_t> download_kind;  // 1 to 9
  mutable std::atomic<int32_t> ref_count{0};
  int32_t keep_response_headers = 0;  // non-zero: every response header line goes to the response record
  int32_t max_speed = -1;             // bytes per second; -1 none
  int32_t need_file_sha256 = 0;       // non-zero: keep the server's SHA-256 and hash the file
  int32_t prevent_external_redirect = 0;
  int32_t skip_rate_limit = 0;        // non-zero: exempt from the hub limiter's check
  int32_t same_origin_redirect_only = 0;
  bool fresh_connection = false;
  bool aux_flag = false;              // carried and copied, not read
  std::vector<Vek::CStringT<wchar_t>> raw_headers;  // whole request header lines
  // Header line -> (name, value).
  std::map<Vek::CStringT<wchar_t>, std::pair<Vek::CStringT<wchar_t>, Vek::CStringT<wchar_t>>> request_headers;
  std::multimap<Vek::CStringT<wchar_t>, Vek::CSensitiveStringT<char>> cookies;
  int32_t request_category = 0;       // the telemetry group the item reports when the download ends; 0 none
  DownloadEncryptOptions encrypt_options;
  bool exclusive = false;             // refuse a request that would join a known download

 private:
  Vek::CStringT<wchar_t> guid_text_;  // the text of own_guid, made with the record
};

}  // namespace wXfer
