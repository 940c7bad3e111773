/*
 * Fetches http and https URLs through libcurl behind blocking WinINet-style calls. Each URL handle
 * owns a curl multi handle with a single transfer, which advances only while Drive runs inside
 * InternetOpenUrlW or InternetReadFile. During that time libcurl calls OnHeader and OnBody on the
 * same thread, and they record in the UrlFile the progress that Drive's `ready` condition looks
 * at. Handles enter a live set through Track, and the calls look a handle up there, under one
 * mutex, before dereferencing it.
 */
#include "win/wininet.h"

#include "settings/settings.h"
#include "veklib/utf8.h"
#include "win/win_error.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <unordered_set>

namespace win {
namespace {

// The setting naming the machine's CA file (shared with the certificate services).
constexpr char kCaFileKey[] = "tls.ca_file";
// How long one wait for socket activity lasts before libcurl's own time-outs are looked at again.
constexpr int kPollSliceMs = 1000;

enum class Kind { kSession, kUrl };

// Common base of both handle types. The HINTERNET given out points to this base, so `kind` can be
// read before a downcast, and the virtual destructor lets InternetCloseHandle delete either type
// through it.
struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  virtual ~Handle() = default;
  Kind kind;
  uint32_t connect_timeout_ms = kDefaultConnectTimeoutMs;
  uint32_t receive_timeout_ms = kDefaultReceiveTimeoutMs;
};

struct Session : Handle {
  Session() : Handle(Kind::kSession) {}
  std::string agent;
};

// One request and its unread body. `pending_at` never exceeds pending.size(), and the bytes from
// it onwards are still to be handed out. `result` has a meaning only once `done` is true.
struct UrlFile : Handle {
  UrlFile() : Handle(Kind::kUrl) {}
  ~UrlFile() override {
    // libcurl wants this order: detach the easy handle, clean it up, then clean up the multi
    // handle. The null checks cover an open that failed halfway through its set-up.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string pending;        // body bytes received and not yet read
  size_t pending_at = 0;
  bool headers_done = false;  // the final answer's headers are in
  bool redirect_block = false;  // the header block being read names a Location
  bool done = false;
  CURLcode result = CURLE_OK;
};

std::mutex g_handles_mu;
std::unordered_set<Handle*>& LiveHandles() {
  static auto* live = new std::unordered_set<Handle*>();
  return *live;
}

Handle* Track(Handle* h) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  LiveHandles().insert(h);
  return h;
}

// The handle when it is live and of `kind`; else null with the last error 6.
template <typename T>
T* Find(HINTERNET handle, Kind kind) {
  std::lock_guard<std::mutex> lock(g_handles_mu);
  auto* h = static_cast<Handle*>(handle);
  // The set is searched before h->kind is read, because a closed handle's memory must not be
  // touched. The pointer is used after the lock is released, so a handle must not be closed while
  // another thread is in a call on it.
  if (h == nullptr || LiveHandles().count(h) == 0 || h->kind != kind) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  return static_cast<T*>(h);
}

// CURLE_OPERATION_TIMEDOUT stands for both the connect bound and the whole-transfer bound. Results
// without a case of their own, such as too many redirects, become 12004.
uint32_t ErrorOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return kErrorInternetTimeout;
    case CURLE_URL_MALFORMAT: return kErrorInternetInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: return kErrorInternetUnrecognizedScheme;
    case CURLE_COULDNT_RESOLVE_HOST: return kErrorInternetNameNotResolved;
    case CURLE_COULDNT_CONNECT: return kErrorInternetCannotConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return kErrorInternetConnectionAborted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return kErrorInternetSecurityChannelError;
    case CURLE_OUT_OF_MEMORY: return kErrorNotEnoughMemory;
    default: return kErrorInternetInternalError;
  }
}

// The buffer is emptied only when all of it has been read, so unread bytes keep their offsets.
// Returning anything but size * nmemb would make libcurl abort the transfer.
size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* file = static_cast<UrlFile*>(userp);
  if (file->pending_at == file->pending.size()) {
    file->pending.clear();
    file->pending_at = 0;
  }
  file->pending.append(data, size * nmemb);
  file->headers_done = true;
  return size * nmemb;
}

// The open completes with the headers of the final answer: not an interim (1xx) answer and not a
// redirect that libcurl follows.
size_t OnHeader(char* data, size_t size, size_t nmemb, void* userp) {
  auto* file = static_cast<UrlFile*>(userp);
  size_t n = size * nmemb;
  if (n >= 9 && strncasecmp(data, "location:", 9) == 0) file->redirect_block = true;
  // libcurl passes one header line per call, and a bare line break closes the block, so the status
  // is judged here. A 100 or a 302 with a Location keeps the open waiting; a 304 without one
  // completes it.
  if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
    long status = 0;
    curl_easy_getinfo(file->easy, CURLINFO_RESPONSE_CODE, &status);
    bool interim = status >= 100 && status < 200;
    bool followed = status >= 300 && status < 400 && file->redirect_block;
    if (!interim && !followed) file->headers_done = true;
    // Cleared for each block, so a Location in one answer does not count for the next.
    file->redirect_block = false;
  }
  return n;
}

// Drives the transfer until `ready` holds or it ends.
template <typename Ready>
void Drive(UrlFile* file, Ready ready) {
  // Each round lets libcurl do what it can at once, collects the end-of-transfer message, and
  // sleeps only if the wait is still unmet. The second ready() test matters because callbacks may
  // have met the condition during curl_multi_perform; without it a poll of up to a second could
  // follow data already in hand.
  while (!file->done && !ready()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(file->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(file->multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        file->done = true;
        file->result = msg->data.result;
      }
    }
    // A failure of the multi handle itself is not reported as a transfer message, so the end is
    // recorded here to stop the loop.
    if (mc != CURLM_OK) {
      file->done = true;
      file->result = CURLE_OUT_OF_MEMORY;
    }
    if (file->done || ready()) break;
    curl_multi_poll(file->multi, nullptr, 0, kPollSliceMs, nullptr);
  }
}

bool StartsNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

HINTERNET InternetOpenW(const wchar_t* agent, uint32_t access_type, const wchar_t* /*proxy*/,
                        const wchar_t* /*bypass*/, uint32_t /*flags*/) {
  if (access_type != kInternetOpenTypeDirect) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  auto* session = new Session();
  if (agent != nullptr) session->agent = Vek::WideToUtf8(agent);
  return Track(session);
}

int InternetSetOptionW(HINTERNET handle, uint32_t option, const void* buffer, uint32_t buffer_length) {
  Handle* h = nullptr;
  {
    // Find is not used because it accepts one kind, and this call takes sessions and URL handles
    // alike.
    std::lock_guard<std::mutex> lock(g_handles_mu);
    if (handle != nullptr && LiveHandles().count(static_cast<Handle*>(handle)) != 0) h = static_cast<Handle*>(handle);
  }
  if (h == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  if (buffer == nullptr || buffer_length != sizeof(uint32_t) ||
      (option != kInternetOptionConnectTimeout && option != kInternetOptionReceiveTimeout)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  uint32_t ms = 0;
  std::memcpy(&ms, buffer, sizeof ms);
  (option == kInternetOptionConnectTimeout ? h->connect_timeout_ms : h->receive_timeout_ms) = ms;
  if (h->kind == Kind::kUrl) {
    // An open URL handle applies the new bound from now on.
    auto* file = static_cast<UrlFile*>(h);
    CURLoption which = option == kInternetOptionConnectTimeout ? CURLOPT_CONNECTTIMEOUT_MS : CURLOPT_TIMEOUT_MS;
    curl_easy_setopt(file->easy, which, static_cast<long>(ms));
  }
  return 1;
}

HINTERNET InternetOpenUrlW(HINTERNET session_handle, const wchar_t* url, const wchar_t* headers,
                           uint32_t /*headers_length*/, uint32_t /*flags*/, uintptr_t /*context*/) {
  auto* session = Find<Session>(session_handle, Kind::kSession);
  if (session == nullptr) return nullptr;
  if (url == nullptr || headers != nullptr) {
    SetLastError(kErrorInvalidParameter);
    return nullptr;
  }
  std::string narrow = Vek::WideToUtf8(url);
  if (!StartsNoCase(narrow, "http://") && !StartsNoCase(narrow, "https://")) {
    SetLastError(kErrorInternetUnrecognizedScheme);
    return nullptr;
  }
  auto* file = new UrlFile();
  // The bounds are copied, so later changes to the session do not reach this request.
  file->connect_timeout_ms = session->connect_timeout_ms;
  file->receive_timeout_ms = session->receive_timeout_ms;
  file->multi = curl_multi_init();
  file->easy = curl_easy_init();
  if (file->multi == nullptr || file->easy == nullptr) {
    delete file;
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  CURL* e = file->easy;
  // The machine's trust location, as the certificate services read it: the CA file the settings
  // name, else libcurl's system default.
  const std::string caFile = platform::settings::GetString(kCaFileKey);
  // The chain stops at the first refused option, and the open then fails instead of running with,
  // say, no redirect limit. libcurl keeps its own copies of string options, so `narrow` and
  // `caFile` may go out of scope while the transfer is unfinished.
  bool set = curl_easy_setopt(e, CURLOPT_URL, narrow.c_str()) == CURLE_OK &&
             (caFile.empty() || curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str()) == CURLE_OK) &&
             curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK &&  // direct, whatever the environment says
             curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_USERAGENT, session->agent.c_str()) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(file->connect_timeout_ms)) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(file->receive_timeout_ms)) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_WRITEDATA, file) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
             curl_easy_setopt(e, CURLOPT_HEADERDATA, file) == CURLE_OK &&
             curl_multi_add_handle(file->multi, e) == CURLM_OK;
  if (!set) {
    delete file;
    SetLastError(kErrorInternetInternalError);
    return nullptr;
  }
  Drive(file, [file] { return file->headers_done; });
  // A transfer that breaks after its headers still yields a handle, and InternetReadFile reports
  // the error later. Otherwise the error is taken from `result` before the delete, and set as the
  // last error after it.
  if (!file->headers_done && file->result != CURLE_OK) {
    uint32_t error = ErrorOf(file->result);
    delete file;
    SetLastError(error);
    return nullptr;
  }
  return Track(file);
}

int InternetReadFile(HINTERNET handle, void* buffer, uint32_t to_read, uint32_t* read) {
  auto* file = Find<UrlFile>(handle, Kind::kUrl);
  if (file == nullptr) return 0;
  if (read == nullptr || (buffer == nullptr && to_read != 0)) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  *read = 0;
  // Waits only when no unread byte is buffered. With 20000 bytes pending and reads of 16384, the
  // first returns 16384 and the second 3616 at once; the third drives the transfer again.
  Drive(file, [file] { return file->pending_at < file->pending.size(); });
  size_t available = file->pending.size() - file->pending_at;
  // Buffered bytes go out before an error is reported. With none left, a transfer that ended in
  // CURLE_OK falls through to success with zero bytes.
  if (available == 0 && file->done && file->result != CURLE_OK) {
    SetLastError(ErrorOf(file->result));
    return 0;
  }
  size_t n = available < to_read ? available : to_read;
  if (n > 0) std::memcpy(buffer, file->pending.data() + file->pending_at, n);
  file->pending_at += n;
  *read = static_cast<uint32_t>(n);
  return 1;
}

int HttpQueryInfoW(HINTERNET handle, uint32_t info_level, void* buffer, uint32_t* buffer_length,
                   uint32_t* /*index*/) {
  auto* file = Find<UrlFile>(handle, Kind::kUrl);
  if (file == nullptr) return 0;
  if (info_level != (kHttpQueryStatusCode | kHttpQueryFlagNumber) || buffer == nullptr || buffer_length == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return 0;
  }
  if (*buffer_length < sizeof(uint32_t)) {
    *buffer_length = sizeof(uint32_t);
    SetLastError(kErrorInsufficientBuffer);
    return 0;
  }
  long status = 0;
  // libcurl reports 0 when it has received no status, which is answered as a missing header.
  if (curl_easy_getinfo(file->easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) {
    SetLastError(kErrorHttpHeaderNotFound);
    return 0;
  }
  auto code = static_cast<uint32_t>(status);
  std::memcpy(buffer, &code, sizeof code);
  *buffer_length = sizeof code;
  return 1;
}

int InternetCloseHandle(HINTERNET handle) {
  Handle* h = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_handles_mu);
    auto it = LiveHandles().find(static_cast<Handle*>(handle));
    if (handle != nullptr && it != LiveHandles().end()) {
      h = *it;
      // Erasing under the lock settles which of two racing closes owns the object. The delete
      // comes after the lock is released, so tearing down a connection does not hold up calls on
      // other handles.
      LiveHandles().erase(it);
    }
  }
  if (h == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  delete h;
  return 1;
}

}  // namespace win
