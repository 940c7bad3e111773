// CQVCUrlRequest: what the caller fills before the request runs (URL, verb, headers, cookies, the
// body) and the readers of the response header lines. The body and method are applied once per
// request, during preparation.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ambit/log.h"
#include "veklib/utf8.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/helpers/file_helpers.h"
#include "wnetutils/gzip.h"

namespace QV_webservice::httprequest {

namespace {

// Guards the text that becomes a header line or a User-Agent value. A lone CR or a lone LF is
// enough to match, because either could start a new line in the request head.
bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Gives the complete header line for a body type, or nullptr for a type without one.
// ApplyPostInformation then adds no line, and libcurl falls back to its own default for posted
// fields.
const char* ContentTypeLine(CQVCUrlRequest::EncodedType type) {
  switch (type) {
    case CQVCUrlRequest::EncodedType_FormUrlEncoded:
      return "Content-Type: application/x-www-form-urlencoded;charset=UTF-8";
    case CQVCUrlRequest::EncodedType_Protobuf:
      return "Content-Type: application/x-protobuf;charset=UTF-8";
    case CQVCUrlRequest::EncodedType_Json:
      return "Content-Type: application/json;charset=UTF-8";
    case CQVCUrlRequest::EncodedType_Xml:
      return "Content-Type: text/xml; charset=utf-8";
    default:
      return nullptr;
  }
}

// Appends a line to a libcurl list; the list is kept when libcurl cannot append.
void AppendLine(curl_slist*& list, const char* line) {
  // curl_slist_append copies the text, so callers may pass a temporary string. A null list is a
  // valid start: the first append returns the new head.
  curl_slist* grown = curl_slist_append(list, line);
  if (grown != nullptr) list = grown;
}

// Trims blanks and tabs at both ends.
std::string_view TrimView(std::string_view text) {
  // CR and LF go too, since a raw header line may still carry its line ending: " text/xml\r\n"
  // becomes "text/xml". The result points into the given text and must not outlive it. Text made
  // of blanks alone ends up empty in this first loop.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

void CQVCUrlRequest::SetVerb(RequestVerb verb, const Vek::CStringT<wchar_t>& requestId) {
  verb_ = verb;
  request_id_ = requestId;
}

int CQVCUrlRequest::SetRequestURL() {
  if (easy_ == nullptr) return 0;
  // libcurl copies the URL string, so the temporary from TransportUrl may end with this statement.
  return curl_easy_setopt(easy_, CURLOPT_URL, TransportUrl().c_str()) == CURLE_OK ? 1 : 0;
}

std::string CQVCUrlRequest::TransportUrl() const {
  std::string url = url_.str();
  if (web_socket_ == 0) return url;
  // libcurl only connects a WebSocket request: ws and wss connect as http and https would.
  const std::string lower = Vek::CStringT<char>(url.substr(0, 6)).MakeLower().str();
  if (lower.rfind("ws://", 0) == 0) {
    url.replace(0, 2, "http");
  } else if (lower.rfind("wss://", 0) == 0) {
    url.replace(0, 3, "https");
  }
  return url;
}

// Copies the lines as they stand at the time of the call. After preparation they also include
// those added there, such as the timestamp, Content-Type and "Expect:".
std::vector<std::string> CQVCUrlRequest::GetRequestHeaderLines() const {
  std::vector<std::string> lines;
  for (const curl_slist* item = header_list_; item != nullptr; item = item->next) {
    if (item->data != nullptr) lines.emplace_back(item->data);
  }
  return lines;
}

void CQVCUrlRequest::SetUserAgent(const Vek::CStringT<wchar_t>& userAgent) {
  if (userAgent.IsEmpty() || easy_ == nullptr) return;
  const std::string text = Vek::WideToUtf8(userAgent.view());
  if (HasLineBreak(text)) return;  // one header value, never an injected line
  user_agent_ = text;
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent_.c_str());
}

void CQVCUrlRequest::SetHttpAuthType(unsigned authType) {
  // curl_easy_setopt is variadic and does no conversion, so the argument must have the width
  // libcurl reads. That is why this value is cast and the flags in the other setters are written
  // as 1L and 0L.
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, static_cast<unsigned long>(authType));
}

void CQVCUrlRequest::SetFollowLocation(int follow) {
  if (easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follow != 0 ? 1L : 0L);
}

void CQVCUrlRequest::SetUsernamePassword(const Vek::CStringT<wchar_t>& user,
                                         const Vek::CSensitiveStringT<wchar_t>& password) {
  // Both parts must be present. With either one empty nothing is set, and credentials given
  // earlier stay in force.
  if (user.IsEmpty() || password.IsEmpty() || easy_ == nullptr) return;
  Vek::CSensitiveStringT<char> credentials(std::string_view(Vek::WideToUtf8(user.view())));
  credentials.Append(":");
  std::string secret = Vek::WideToUtf8(password.view());
  credentials.Append(std::string_view(secret));
  std::fill(secret.begin(), secret.end(), '\0');
  curl_easy_setopt(easy_, CURLOPT_USERPWD, credentials.GetString());  // libcurl keeps its own copy
}

void CQVCUrlRequest::SetAsNeedFreshConnection(int fresh) {
  // This can be switched on but not off again: a zero argument leaves an earlier setting as it
  // was.
  if (fresh != 0 && easy_ != nullptr) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
}

// The line is what gets sent. The name and value only feed the copies of the tracked headers kept
// in AddHeaderLine, so they must agree with the line.
int CQVCUrlRequest::AddHeader(const Vek::CStringT<wchar_t>& line, const Vek::CStringT<wchar_t>& name,
                              const Vek::CStringT<wchar_t>& value) {
  if (line.IsEmpty()) return 0;
  return AddHeaderLine(line, Vek::WideToUtf8(line.view()), name, value, nullptr);
}

// For callers that already hold the UTF-8 forms. Passing utf8Value by pointer tells AddHeaderLine
// to use it in place of converting the wide value.
int CQVCUrlRequest::AddMadeHeader(const Vek::CStringT<wchar_t>& line, const std::string& utf8Line,
                                  const Vek::CStringT<wchar_t>& name, const std::string& utf8Value) {
  if (line.IsEmpty()) return 0;
  return AddHeaderLine(line, utf8Line, name, Vek::CStringT<wchar_t>(), &utf8Value);
}

int CQVCUrlRequest::AddHeaderLine(const Vek::CStringT<wchar_t>& line, const std::string& utf8Line,
                                  const Vek::CStringT<wchar_t>& name, const Vek::CStringT<wchar_t>& value,
                                  const std::string* utf8Value) {
  if (HasLineBreak(utf8Line)) {
    WLOG(2, "Hd8kLq3VzP1", << "[CQVCUrlRequest::AddHeader] refused a header line holding a line break");
    return 0;
  }
  const bool cid = name == L"QX-CID";
  // The first QX-CID wins. A later one is dropped but reported as success, so a caller adding it
  // again sees no error and the request carries one such line from here.
  if (cid && has_qx_cid_header_) return 1;
  cached_headers_.push_back(line);
  AppendLine(header_list_, utf8Line.c_str());
  // A lambda, so that the conversion to UTF-8 is paid for the three tracked names and not for
  // ordinary headers.
  auto valueText = [&]() { return utf8Value != nullptr ? *utf8Value : Vek::WideToUtf8(value.view()); };
  if (name == L"QX-CAP") qx_cap_value_ = valueText();
  if (name == L"QX-JACID") qx_jacid_value_ = valueText();
  if (cid) {
    has_qx_cid_header_ = true;
    qx_cid_value_ = valueText();
  }
  return header_list_ != nullptr ? 1 : 0;
}

// Proxy headers live in their own list and are not entered in cached_headers_, so HeaderFind and
// GetRequestHeaderLines do not see them.
int CQVCUrlRequest::AddProxyHeader(const Vek::CStringT<wchar_t>& line) {
  if (line.IsEmpty()) return 0;
  const std::string utf8 = Vek::WideToUtf8(line.view());
  if (HasLineBreak(utf8)) return 0;
  AppendLine(proxy_header_list_, utf8.c_str());
  return proxy_header_list_ != nullptr ? 1 : 0;
}

// A case-sensitive substring search over the whole line, name and value alike: "json" is found in
// "Content-Type: application/json;charset=UTF-8". An empty text matches the first line present.
int CQVCUrlRequest::HeaderFind(const char* text) const {
  if (text == nullptr) return 0;
  // Searched as views, the text's length taken once per call: the compliance check asks this of
  // every request, thirteen times.
  const std::string_view wanted(text);
  for (const curl_slist* item = header_list_; item != nullptr; item = item->next) {
    if (item->data != nullptr && std::string_view(item->data).find(wanted) != std::string_view::npos) return 1;
  }
  return 0;
}

void CQVCUrlRequest::ApplyTimestampHeader() {
  // One "x-qx-emit-timestamp" line per preparation: a retry replaces the value of the earlier one.
  static constexpr char kName[] = "x-qx-emit-timestamp";
  const int64_t now = Vek::Time::MM_Svr_Now();
  // A zero time means there is no value to send. Both lists are left alone, including a timestamp
  // from an earlier preparation.
  if (now == 0) return;
  const std::string line = std::string(kName) + ": " + std::to_string(now);
  // The list is built anew with the timestamp in its old place: A, "x-qx-emit-timestamp: 100", B
  // becomes A, "x-qx-emit-timestamp: 200", B. Without an earlier line it goes last.
  curl_slist* rebuilt = nullptr;
  bool replaced = false;
  for (const curl_slist* item = header_list_; item != nullptr; item = item->next) {
    if (!replaced && item->data != nullptr && std::strstr(item->data, kName) != nullptr) {
      AppendLine(rebuilt, line.c_str());
      replaced = true;
    } else if (item->data != nullptr) {
      AppendLine(rebuilt, item->data);
    }
  }
  if (!replaced) AppendLine(rebuilt, line.c_str());
  // The old nodes are gone after this. libcurl keeps just the pointer given as its header option,
  // so the handle must be given header_list_ again before the transfer.
  curl_slist_free_all(header_list_);
  header_list_ = rebuilt;
  const Vek::CStringT<wchar_t> wideName(Vek::Utf8ToWide(kName));
  const Vek::CStringT<wchar_t> wideLine(Vek::Utf8ToWide(line));
  // cached_headers_ holds the wide copies of the lines and is updated in the same way, so that
  // both lists show the same timestamp.
  bool cached = false;
  for (auto& cachedLine : cached_headers_) {
    if (cachedLine.Find(wideName.view()) >= 0) {
      cachedLine = wideLine;
      cached = true;
      break;
    }
  }
  if (!cached) cached_headers_.push_back(wideLine);
}

// Stores or replaces a cookie. An empty value is refused and does not remove an existing cookie;
// RemoveCookie does that. A value may contain "=", as padded base64 does, but a name may not,
// because the first "=" ends the name.
int CQVCUrlRequest::AddCookie(const Vek::CStringT<wchar_t>& name, const Vek::CSensitiveStringT<char>& value) {
  if (name.IsEmpty() || value.IsEmpty()) return 0;
  const std::string utf8Name = Vek::WideToUtf8(name.view());
  // A cookie name or value may not carry the separators of the cookie line.
  if (utf8Name.find_first_of(";=\r\n") != std::string::npos ||
      value.view().find_first_of(";\r\n") != std::string_view::npos) {
    return 0;
  }
  cookies_[name] = value;
  // These three cookies are also kept in fields of their own. RemoveCookie empties the same
  // fields, so a name added here needs its counterpart there.
  if (name == L"wpk") cookie_wpk_ = value;
  if (name == L"_QX_MTG_TRACK_ID") cookie_mtg_track_id_ = value;
  if (name == L"wak") cookie_wak_ = value;
  return 1;
}

int CQVCUrlRequest::RemoveCookie(const Vek::CStringT<wchar_t>& name) {
  if (name.IsEmpty()) return 0;
  auto found = cookies_.find(name);
  if (found == cookies_.end()) return 0;
  cookies_.erase(found);
  if (name == L"wpk") cookie_wpk_.Empty();
  if (name == L"_QX_MTG_TRACK_ID") cookie_mtg_track_id_.Empty();
  if (name == L"wak") cookie_wak_.Empty();
  return 1;
}

// Replaces any earlier body. Null data or zero length returns 1 with no body but with the types
// recorded. With copy set to 0 the caller keeps ownership, and the buffer must stay valid until
// the transfer ends, since libcurl is later given this very pointer.
int CQVCUrlRequest::AddPostContent(void* data, unsigned length, int copy, EncodedType encodedType,
                                   ContentEncodingType contentEncoding) {
  FreePostData();
  post_.encoded_type = encodedType;
  post_.content_encoding = contentEncoding;
  if (data == nullptr || length == 0) return 1;
  if (copy != 0) {
    void* own = std::malloc(length);
    if (own == nullptr) return 0;
    std::memcpy(own, data, length);
    post_.data = own;
    // The owner value steers the rest: 0 is the caller's memory and is not freed, 2 is this copy,
    // and 1 is the compressed body made by ProcessPostContent. ApplyPostInformation relies on 1 to
    // announce gzip.
    post_.owner = 2;
  } else {
    post_.data = data;
    post_.owner = 0;
  }
  post_.length = length;
  return 1;
}

// Just records the path; an empty one is ignored and still returns 1. Whether the file can be read
// is checked during preparation, in PostFilePathsAsForm.
int CQVCUrlRequest::AddPostFile(const Vek::CStringT<wchar_t>& path) {
  if (!path.IsEmpty()) post_file_paths_.push_back(path);
  return 1;
}

void CQVCUrlRequest::FreePostData() {
  if (post_.data != nullptr && post_.owner != 0) std::free(post_.data);
  post_.data = nullptr;
  post_.length = 0;
  post_.owner = 0;
}

// Swaps the body for its gzip form. On any failure it returns with the original body and owner
// untouched, so the request goes out uncompressed and without the gzip header. It must run once
// per body, as a second run would compress the compressed bytes.
void CQVCUrlRequest::ProcessPostContent() {
  if (post_.content_encoding != ContentEncoding_Gzip || post_.data == nullptr || post_.length == 0) return;
  std::string compressed;
  if (wnetutils::GzipCompress(std::string_view(static_cast<const char*>(post_.data), post_.length), compressed) !=
      wnetutils::GzipStatus::kOk) {
    return;
  }
  if (compressed.size() > UINT32_MAX) return;
  // malloc(0) may return null, which would read as out of memory, so at least one byte is asked
  // for.
  void* own = std::malloc(compressed.size() == 0 ? 1 : compressed.size());
  if (own == nullptr) return;
  std::memcpy(own, compressed.data(), compressed.size());
  const EncodedType encoded = post_.encoded_type;
  const ContentEncodingType encoding = post_.content_encoding;
  // The old body is released only now, when the new one is complete. The early returns above
  // depend on this order.
  FreePostData();
  post_.data = own;
  post_.length = static_cast<uint32_t>(compressed.size());
  post_.owner = 1;
  post_.encoded_type = encoded;
  post_.content_encoding = encoding;
}

bool CQVCUrlRequest::SetPostInformation() {
  // Applied once; a body that could not be built stays refused on a later preparation.
  if (post_information_applied_ != 0) return post_information_applied_ > 0;
  // Without a handle nothing is marked, so a later call can still apply the body.
  if (easy_ == nullptr) return true;
  // Marked as refused before the attempt, so that a failing return leaves the mark in place;
  // success overwrites it with 1.
  post_information_applied_ = kPostBodyRefused;
  if (!ApplyPostInformation()) return false;
  post_information_applied_ = 1;
  return true;
}

// Picks one body source in a fixed order: raw content, multipart fields, file paths, then file
// items with key values. A source further down is not looked at once an earlier one is present,
// except that PostFilePathsAsForm may add the key values. Lines added here go to header_list_ and
// not to cached_headers_.
bool CQVCUrlRequest::ApplyPostInformation() {
  switch (verb_) {
    case RequestVerb_Put:
      // CURLOPT_CUSTOMREQUEST changes just the method word. That the request carries a body
      // follows from the body options set below.
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PUT");
      break;
    case RequestVerb_Patch:
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PATCH");
      break;
    case RequestVerb_GetWithBody:
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    default:
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      break;
  }
  bool largeUpload = false;
  if (post_.data != nullptr && post_.length != 0) {
    // Compression comes first because it replaces both the pointer and the length handed to
    // libcurl next. libcurl does not copy the posted bytes, so post_ must stay unchanged until the
    // transfer ends.
    ProcessPostContent();
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_.length));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, post_.data);
    if (const char* line = ContentTypeLine(post_.encoded_type)) AppendLine(header_list_, line);
    // Asking for gzip is not enough. Owner 1 shows that compression took place; a body left plain
    // after a failure has owner 0 or 2 and gets no such line.
    if (post_.content_encoding == ContentEncoding_Gzip && post_.owner == 1) {
      AppendLine(header_list_, "Content-Encoding: gzip");
    }
    largeUpload = post_.length > kLargeUploadBytes;
  } else if (!multipart_fields_.empty()) {
    BuildCurlMultipartFromFields();  // the upload client's read callback: InstallCurlCallbacks
    largeUpload = true;
  } else if (!post_file_paths_.empty()) {
    largeUpload = true;
    if (!PostFilePathsAsForm()) {
      WLOG(1, "Pf3nQw8ZkT5", << "[CQVCUrlRequest::SetPostInformation] posted files could not be read or packed; "
                             << "the request fails");
      return false;
    }
  } else if (post_file_items_.empty() && post_key_values_.empty() && encrypted_file_items_.empty()) {
    // With POST set and no data, libcurl would ask the read callback for a body. An explicit size
    // of zero makes it an empty post.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    if (!PostFileItems(form_)) return false;
    AddKeyValuesToForm(form_);
    if (!PostEncryptedFileItems(form_)) return false;
    if (form_ != nullptr) curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form_);
    // Key values alone do not count as a large upload, so a form without files keeps its time
    // limits.
    largeUpload = !post_file_items_.empty() || !encrypted_file_items_.empty();
  }
  // An empty "Expect:" line stops libcurl from sending "Expect: 100-continue" and waiting for the
  // server's go-ahead before the body.
  AppendLine(header_list_, "Expect:");
  if (largeUpload) {
    // Zero removes the limit on the whole transfer, while for the connect phase it restores
    // libcurl's default limit. Timeouts set on the handle earlier are overridden here.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, 0L);
  }
  return true;
}

bool CQVCUrlRequest::PostFilePathsAsForm() {
  // Every file must be there to be read: one that is not would go out as an empty part, or be
  // left out of the archive, and the request would look sent.
  for (const auto& path : post_file_paths_) {
    if (!IsReadableRegularFile(Vek::WideToUtf8(path.view()).c_str())) return false;
  }
  std::string posted;
  if (post_file_paths_.size() == 1) {
    const std::string only = Vek::WideToUtf8(post_file_paths_.front().view());
    // A single file of an already compressed kind is posted as it is: "/tmp/a.png" goes out
    // directly, while "/tmp/a.txt" is packed first. Two or more files go into one archive whatever
    // their kind.
    for (const char* kept : {".jpg", ".JPG", ".png", ".PNG", ".zip", ".gz"}) {
      if (only.find(kept) != std::string::npos) {
        posted = only;
        break;
      }
    }
  }
  if (posted.empty()) {
    std::vector<std::string> paths;
    for (const auto& path : post_file_paths_) paths.push_back(Vek::WideToUtf8(path.view()));
    // libcurl keeps the path and reads the file during the transfer, so the archive must still
    // exist then. It is held in a member and not in a local for that reason.
    zip_archive_ = std::make_unique<PostZipArchive>();
    if (zip_archive_->Build(paths) != PostZipArchive::Result::kOk) return false;
    posted = zip_archive_->path();
  }
  if (form_ == nullptr) form_ = curl_mime_init(easy_);
  if (form_ == nullptr) return false;
  curl_mimepart* part = curl_mime_addpart(form_);
  if (part == nullptr || curl_mime_name(part, "file") != CURLE_OK || curl_mime_filedata(part, posted.c_str()) != CURLE_OK) {
    return false;
  }
  // Here the key values join the form only on request; in the file item branch of
  // ApplyPostInformation they are added without this flag.
  if (mandatory_add_post_key_value_ != 0) AddKeyValuesToForm(form_);
  return curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form_) == CURLE_OK;
}

void CQVCUrlRequest::SetAsNeedParseResponseHead() {
  parse_response_head_ = 1;
  (void)InstallCurlCallbacks();  // the header sink follows the flag
}

int CQVCUrlRequest::ParseHeadWithKeyForLine(const Vek::CStringT<char>& line, const Vek::CStringT<char>& key,
                                            Vek::CStringT<char>& value) {
  if (line.IsEmpty() || key.IsEmpty()) return 0;
  const int colon = line.Find(':');
  if (colon < 0) return 0;
  const std::string_view name = TrimView(line.view().substr(0, static_cast<size_t>(colon)));
  if (Vek::CStringT<char>(name).CompareNoCase(key) != 0) return 0;
  value = TrimView(line.view().substr(static_cast<size_t>(colon) + 1));
  return 1;
}

int CQVCUrlRequest::GetResponseHead(const Vek::CStringT<char>& key, Vek::CStringT<char>& value) {
  int found = 0;
  response_headers_.ForEachWhile([&](const std::string& line) {
    found = ParseHeadWithKeyForLine(line, key, value);
    // Returning false ends the walk, so the first matching line decides. Without a match value
    // keeps what the caller put in it.
    return found == 0;
  });
  return found;
}

// Collects the value of each matching line in stored order, as needed for headers that may repeat:
// two Set-Cookie lines give two values. The earlier content of values is discarded even when
// nothing is found.
int CQVCUrlRequest::GetResponseHead(const Vek::CStringT<char>& key, std::vector<Vek::CStringT<char>>& values) {
  values.clear();
  response_headers_.ForEachWhile([&](const std::string& line) {
    Vek::CStringT<char> value;
    if (ParseHeadWithKeyForLine(line, key, value) != 0) values.push_back(value);
    return true;
  });
  return values.empty() ? 0 : 1;
}

// Returns copies, so the caller can keep them independently of response_headers_.
std::vector<std::string> CQVCUrlRequest::GetResponseHeaderLines() {
  std::vector<std::string> lines;
  response_headers_.ForEachWhile([&](const std::string& line) {
    lines.push_back(line);
    return true;
  });
  return lines;
}

}  // namespace QV_webservice::httprequest
