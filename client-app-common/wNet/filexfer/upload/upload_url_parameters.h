// The record the host fills for one upload (`wXfer::UploadUrlParameters`) and the identities of the
// maker's file service it carries (`wXfer::UploadServiceContext`).
//
// The host constructs and fills it and hands it over through an `xqv::ref_auto_ptr`; the upload
// engine reads it on the main thread and on the threads that build and feed its requests, and
// changes only the upload key, the service context and its flag (on the main thread, before the
// requests that read them are built). The count is atomic (xqv::ref_count_it).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pelm/ref_count.h"
#include "veklib/cstring.h"
#include "veklib/file_path.h"
#include "wNet/filexfer/host_request_delegate.h"

namespace wXfer {

struct UploadServiceContext {
  std::string user_jid;    // "userJid"
  std::string share_jid;   // "shareJid"
  std::string guid;        // "guid"
  std::string digest;      // "digest": the whole file's SHA-256 a multipart upload stores here
  std::string owner_id;    // "ownerId"
  std::string owner_type;  // "ownerType"
  std::string key_tail;    // the tail of the upload key
  int32_t value_a = 0;
  int32_t fallback_channel_type = 0;
  int32_t value_c = 0;
  int32_t delegate_value = 0;  // handed to the host's request delegate with the options
  std::optional<HostRequestContext> host_request;
};

class UploadUrlParameters : public xqv::ref_count_it {
 public:
  // Source kinds.
  static constexpr int32_t kSourceFile = 0;    // the file at `path`
  static constexpr int32_t kSourceBuffer = 1;  // the bytes in `data`

  std::string url;
  int32_t source_kind = kSourceFile;
  Vek::FilePath path;
  std::vector<uint8_t> data;
  std::string content_type;
  Vek::CStringT<wchar_t> id;
  std::string file_name;
  bool resume_interrupted = false;
  bool multipart_allowed = false;
  bool keep_response_headers = false;
  bool encryption_on = false;
  std::string key_a;
  std::string key_b;
  int32_t encryption_mode = 0;  // 1 or 2
  int64_t part_size = 0;
  int32_t parallel_parts = 0;
  int32_t reserved = 0;
  int32_t channel_type = 0;
  std::string upload_key;
  bool prevent_external_redirect = false;
  bool follow_same_origin_only = false;
  bool validate = false;
  std::string ops;
  std::map<std::string, std::string> extra_headers;
  std::map<std::string, std::string> form_fields;
  bool host_request_flag = false;
  std::optional<HostRequestContext> host_request_options;
  UploadServiceContext service_context;
  bool service_context_flag = false;

  // Every rule of ErrorCode holds.
  bool IsValid() const { return ErrorCode() == 0; }
  // Encryption off, or mode 1 or 2 with both keys given.
  bool EncryptionOptionsValid() const;
  // The code of the first broken rule, 0 when none: a URL that is empty, does not parse or is not
  // http(s) 24; a file source without path 10; a buffer source without bytes 10; no file name 10;
  // invalid encryption options 52; the service context flag without user and share JID 10.
  int32_t ErrorCode() const;
  // The text of the first broken rule, empty when none.
  std::string ErrorText() const;
};

}  // namespace wXfer
