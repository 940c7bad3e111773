// The upload protocol's texts and checks, free of any item, job or request type, so that both the
// upload engine and the commuter engine speak it from one place: the control paths and query keys
// of the multipart protocol, header and form-field names, the upload error codes and the map from
// an HTTP status to one, URL builders (every query value percent-encoded), compact JSON bodies, the
// reading of replies, and the bounds and checks every text that comes from a server passes before
// it is used in a URL, a header or a file name.
//
// Pure functions and constants: any thread.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace wXfer {

// ---- Upload error codes (the error of an UploadResponseEntity and of the host's completion) ----
inline constexpr int32_t kUploadOk = 0;                    // success
inline constexpr int32_t kUploadInvalidParameters = 10;    // invalid parameters or an empty source
inline constexpr int32_t kUploadRequestNotBuilt = 11;      // the upload request could not be built
inline constexpr int32_t kUploadFileTooLarge = 14;         // HTTP 413, or a multipart file of 8 GiB or more
inline constexpr int32_t kUploadNotFound = 15;             // HTTP 404, a missing file, a resume that cannot go on
inline constexpr int32_t kUploadConflict = 16;             // HTTP 409
inline constexpr int32_t kUploadSourceChanged = 17;        // the source file changed, was replaced or removed
inline constexpr int32_t kUploadSourceUnreadable = 18;     // the source file cannot be opened or read
inline constexpr int32_t kUploadInternal = 20;             // no entity, a request or task not made or posted
inline constexpr int32_t kUploadInvalidUrl = 24;           // the URL is empty, does not parse or is not http(s)
inline constexpr int32_t kUploadOtherFailure = 30;         // another status, a transport failure, a bad reply
inline constexpr int32_t kUploadUnauthorised = 33;         // HTTP 401
inline constexpr int32_t kUploadForbidden = 35;            // HTTP 403
inline constexpr int32_t kUploadServerError = 36;          // HTTP 500 to 599
inline constexpr int32_t kUploadCancelledByUser = 40;      // cancelled by the user
inline constexpr int32_t kUploadCompleteNotFound = 50;     // /upload/complete answered 404 after the restarts
inline constexpr int32_t kUploadInvalidEncryption = 52;    // invalid encryption options

// The upload error code of an HTTP status: 2xx 0; 401 33; 403 35; 404 15; 409 16; 413 14;
// 500..599 36; anything else (0 included) 30.
int32_t MapUploadStatus(int64_t httpStatus);

// ---- Texts of the protocol ------------------------------------------------------------------------
inline constexpr char kInitPath[] = "/upload/init";
inline constexpr char kCompletePath[] = "/upload/complete";
inline constexpr char kAbortPath[] = "/upload/abort";
inline constexpr char kPartsPath[] = "/upload/parts";
inline constexpr char kQueryUploadId[] = "uploadid";
inline constexpr char kQueryPartNumber[] = "partNumber";
inline constexpr char kQueryOps[] = "ops";
inline constexpr char kValidateSuffix[] = "&validate=true";

inline constexpr char kHeaderFileSize[] = "Vorl-File-Size";
inline constexpr char kHeaderFilePath[] = "Vorl-File-Path";
inline constexpr char kHeaderFileSha1[] = "Vorl-File-SHA1";
inline constexpr char kHeaderFileSha256[] = "Vorl-File-SHA256";
inline constexpr char kHeaderFileMeta[] = "Vorl-File-Meta";
inline constexpr char kHeaderPartEtag[] = "x-qx-etag";
inline constexpr char kJsonContentTypeLine[] = "Content-Type: application/json";

inline constexpr char kFieldSimpleFile[] = "source";
inline constexpr char kFieldPartFile[] = "partContent";
inline constexpr char kFieldPartNumber[] = "partnumber";
inline constexpr char kFieldMetadata[] = "metadata";
inline constexpr char kAbortReason[] = "User cancelled or upload failed";

// ---- Bounds of texts that come from a server ----------------------------------------------------
// An upload id longer than this, or with a control character, is a bad reply.
inline constexpr size_t kMaxUploadIdBytes = 256;
// A server path longer than this, or with CR, LF or NUL, is a bad reply (it travels in a header).
inline constexpr size_t kMaxServerPathBytes = 4096;
// A part's etag longer than this, or with a control character, is a bad reply.
inline constexpr size_t kMaxEtagBytes = 1024;
// A control reply (init, complete, an error body) longer than this is a bad reply, not parsed.
inline constexpr size_t kMaxControlReplyBytes = 65536;

// True for a non-empty upload id within kMaxUploadIdBytes without control characters.
bool IsAcceptableUploadId(std::string_view id);
// True for a server path within kMaxServerPathBytes without CR, LF or NUL (empty is acceptable:
// there is none).
bool IsAcceptableServerPath(std::string_view path);
// True for an etag within kMaxEtagBytes without control characters (empty is acceptable).
bool IsAcceptableEtag(std::string_view etag);

// ---- URLs ------------------------------------------------------------------------------------------
// True when `url` is an absolute http:// or https:// URL (scheme in any case) with a host.
bool IsHttpUrl(std::string_view url);
// Percent-encodes everything but RFC 3986's unreserved characters.
std::string PercentEncodeQueryValue(std::string_view value);
// The URL cut at its first "?", then without one ending "/vorlfile/upload", else "/upload"
// (case-sensitive; a fragment is not removed; only one ending goes).
std::string MakeBaseUrl(std::string_view url);
// base + path, then "?" and key=value pairs joined by "&" in key order; values percent-encoded.
std::string AppendQuery(std::string_view base, std::string_view path, const std::map<std::string, std::string>& query);
// The URL of part `partNumber` (above 0): scheme and host (up to "/", "?" or "#") of `url`, then
// "/upload/parts" with "partNumber" (only when `withPartNumber`) and the percent-encoded upload id,
// and "&validate=true" for part 1 when `validate`. Empty for an empty URL or upload id, a part
// number of 0 or less, a URL without "://", or a result over 1023 characters.
std::string MakePartUrl(std::string_view url, std::string_view uploadId, int32_t partNumber, bool withPartNumber,
                        bool validate);

// ---- JSON --------------------------------------------------------------------------------------
// Compact text (no comments, no indentation, members in jsoncpp's key order).
std::string CompactJson(const Json::Value& value);
// Parses an object; false (and `out` unusable) for anything else, a text over `maxBytes`, or nesting
// deeper than jsoncpp's guard allows. `errors`, when given, receives the reader's errors.
bool ParseJsonObject(std::string_view text, Json::Value& out, size_t maxBytes = kMaxControlReplyBytes,
                     std::string* errors = nullptr);

// The members of the /upload/init body.
struct InitBodyFields {
  std::string file_name;     // "fileName"
  int64_t length = 0;        // "length"
  std::string content_type;  // "contentType", only when not empty
  int32_t channel_type = 0;  // "channelType"
  std::string share_jid;     // "shareJid", always
  std::string guid;          // "guid", always
  std::string user_jid;      // "userJid", only when not empty
  std::string digest;        // "digest", only when not empty
  bool validate = false;     // "validate": true, only when set
};
std::string MakeInitBody(const InitBodyFields& fields);
// {"etags": {"<part>": "<etag>", ...}, "metadata": ...}; keys are decimal part numbers.
std::string MakeCompleteBody(const std::map<int32_t, std::string>& etags, std::string_view metadata);
// {"reason": "User cancelled or upload failed"}.
std::string MakeAbortBody();
// The value of "Vorl-File-Meta": {"ownerId":...,"ownerType":...}; empty unless both are given.
std::string MakeFileMetaValue(std::string_view ownerId, std::string_view ownerType);

// ---- Replies --------------------------------------------------------------------------------------
// The server's error body: writes a string "message" to `message` and answers an integer "code"
// (0 when absent, not an int32, or the body is empty, too long or not a JSON object).
int32_t ParseServerError(std::string_view body, std::string& message);

// What an /upload/init reply gave.
struct InitReply {
  bool ok = false;
  std::string upload_id;
  std::string path;
  std::string metadata;
  std::string expires_at;
  std::string body;
  std::string error;
  int32_t server_code = 0;
  int32_t http_status = 0;
};
// Reads an init reply from its status and body. Outside 2xx: "HTTP status: <n>" or the server's
// message; 201: ok with nothing read; other 2xx: the JSON members, ok with an acceptable upload id
// ("Missing uploadid in response" when absent, "Invalid uploadid in response" or "Invalid path in
// response" when they fail their checks, "Response body too large" over the bound).
InitReply ParseInitReplyText(int32_t httpStatus, std::string_view body);

// What an /upload/complete reply gave (header lines are added by the caller that has them).
struct CompleteReplyStatus {
  bool ok = false;
  std::string body;
  std::string error;
  int32_t server_code = 0;
  int32_t http_status = 0;
};
CompleteReplyStatus ParseCompleteReplyText(int32_t httpStatus, std::string_view body);

}  // namespace wXfer
