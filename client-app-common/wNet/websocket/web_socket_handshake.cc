/*
 * Carries a WebSocket upgrade over a connection that libcurl has opened but does not drive
 * further. Free functions build the request text and judge the response head; the class moves the
 * bytes and reports the outcome. WebSocket_SendHandShakeRequest comes first, as it makes the key
 * and header lines that the response is later judged against. WebSocket_CheckSendData then resumes
 * a blocked write, and WebSocket_CheckRecvData gathers the head until its blank line and passes it
 * to HandleHead. A failure ends in Broken or Refuse, which set the holder's closed flag, and that
 * flag stops later reads and writes.
 */
#include "wNet/websocket/web_socket_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "ambit/log.h"
#include "veklib/random.h"
#include "wNet/request/curl_request.h"
#include "wNet/request/log_masking.h"
#include "wNet/request/response_buffer.h"
#include "wNet/request/url_helpers.h"

namespace QV_webservice::httprequest {

namespace {

// The protocol version the handshake asks for.
constexpr const char* kWebSocketVersion = "13";
// The fixed GUID appended to the key before hashing (RFC 6455, section 1.3).
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Bytes asked of libcurl per receive call.
constexpr size_t kReadPiece = 16 * 1024;
// The cancel reason of a connection that broke or was refused.
constexpr FS_CancelReason kBrokenCancelReason = FS_CancelReason_Default;

// Four characters are made for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
// writes and the final resize drops. 16 bytes give 24 characters, 20 bytes give 28.
std::string Base64(const unsigned char* data, size_t length) {
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  out.resize(written > 0 ? static_cast<size_t>(written) : 0);
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The result is a view into the caller's storage, so it must not outlive the text passed in.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated tokens of a header value, trimmed and in lower case.
std::vector<std::string> Tokens(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  // Equality is allowed so that a trailing comma ends in one last empty token, which is then
  // dropped: "a," gives just "a".
  while (start <= value.size()) {
    const size_t comma = value.find(',', start);
    const size_t end = comma == std::string_view::npos ? value.size() : comma;
    const std::string_view token = Trim(value.substr(start, end - start));
    if (!token.empty()) out.push_back(Lower(token));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The lines of a head split at CRLF, empty ones skipped.
std::vector<std::string_view> HeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    if (end > start) lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Masking edits the string in place, so it works on a copy; the head itself must stay intact for
// the judgement that follows.
void LogHeadLine(std::string_view line) {
  std::string masked(line);
  wNet::log_masking::RemoveSensitiveDataForLogging(masked, CURLINFO_HEADER_IN);
  WLOG(3, "Wh4pTq7LmV2", << "[CWebSocketHandShake::WebSocket_ParseHeadResponse] " << masked);
}

}  // namespace

std::string GenerateWebSocketKey() {
  unsigned char nonce[16];
  for (int i = 0; i < 4; ++i) {
    const uint32_t value = VekGetRandomNumber2();
    // Each 32-bit random value fills four bytes, lowest byte first, so four values make up the
    // 16-byte nonce.
    for (int b = 0; b < 4; ++b) nonce[i * 4 + b] = static_cast<unsigned char>(value >> (8 * b));
  }
  return Base64(nonce, sizeof(nonce));
}

// The key is hashed as its Base64 text, not decoded first. The 20-byte SHA-1 digest becomes a
// 28-character value.
std::string WebSocketAcceptFor(std::string_view key) {
  const std::string joined = std::string(key) + kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return Base64(digest, sizeof(digest));
}

// Accepts "HTTP/1.1" anywhere in the line, so a caller that needs it at the very start must check
// that itself, as JudgeWebSocketUpgradeResponse does.
int ParseStatusLine(std::string_view line) {
  if (line.find("HTTP/1.1") == std::string_view::npos) return 0;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  // In "HTTP/1.1 101 Switching Protocols" the first space is at 8 and the code fills 9 to 11.
  // Searching from 11 finds the space at 12, and also steps over an extra space before the code,
  // which Trim then removes.
  size_t end = line.find(' ', std::max<size_t>(space + 1, 11));
  if (end == std::string_view::npos) end = line.size();
  const std::string_view digits = Trim(line.substr(space + 1, end > space + 1 ? end - space - 1 : 0));
  // Three digits at most also keeps the sum below from overflowing.
  if (digits.empty() || digits.size() > 3) return 0;
  int code = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::string BuildWebSocketUpgradeRequest(const std::string& url, int pingEx, int keepQuery, const std::string& key,
                                         const std::vector<std::string>& headerLines) {
  Vek::CStringT<char> scheme, host, path, query, port;
  if (!ParseUrlComponentsWithPort(Vek::CStringT<char>(url), scheme, host, path, query, port)) return std::string();
  std::string target = path.str();
  // The query is dropped unless one of the two flags is set; an empty query adds no question mark.
  if ((pingEx != 0 || keepQuery != 0) && !query.IsEmpty()) target += "?" + query.str();
  std::string text = "GET /" + target + " HTTP/1.1\r\nHost: " + host.str();
  if (!port.IsEmpty()) text += ":" + port.str();
  text += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
          "\r\nSec-WebSocket-Version: " + kWebSocketVersion + "\r\n";
  for (const std::string& line : headerLines) {
    // A line holding CR or LF would split into further header lines or end the head early, so it
    // is left out whole.
    if (line.empty() || line.find_first_of("\r\n") != std::string::npos) continue;
    text += line;
    text += "\r\n";
  }
  text += "\r\n";
  return text;
}

WebSocketUpgradeVerdict JudgeWebSocketUpgradeResponse(std::string_view head, std::string_view key,
                                                      const std::vector<std::string>& offeredProtocols) {
  WebSocketUpgradeVerdict verdict;
  const std::vector<std::string_view> lines = HeadLines(head);
  // HeadLines skips empty lines, so a head starting with CRLF would still show a status line as
  // lines[0]. Testing the raw start of the head rules that out.
  if (lines.empty() || head.substr(0, 5) != "HTTP/") {
    verdict.reason = "the response does not begin with a status line";
    return verdict;
  }
  verdict.status = ParseStatusLine(lines[0]);
  if (lines[0].substr(0, 9) != "HTTP/1.1 ") {
    // Status 0 makes HandleHead report kUnreadableHeadCode instead of a number taken from a line
    // that is not HTTP/1.1.
    verdict.status = 0;
    verdict.reason = "the status line is not HTTP/1.1";
    return verdict;
  }
  if (verdict.status != 101) {
    verdict.reason = "the status is not 101";
    return verdict;
  }
  bool upgrade = false;
  bool connection = false;
  int accepts = 0;
  bool acceptMatches = false;
  const std::string expected = WebSocketAcceptFor(key);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = Lower(Trim(lines[i].substr(0, colon)));
    const std::string_view value = Trim(lines[i].substr(colon + 1));
    if (name == "upgrade") {
      upgrade = upgrade || Lower(value) == "websocket";
    } else if (name == "connection") {
      // Connection may list several tokens: "keep-alive, Upgrade" counts, because Tokens splits it
      // and lowers the case. Repeated headers add up.
      for (const std::string& token : Tokens(value)) connection = connection || token == "upgrade";
    } else if (name == "sec-websocket-accept") {
      ++accepts;
      // Compared with case, since Base64 is case-sensitive. The count kept beside it means that a
      // repeated header is refused even if its values match.
      acceptMatches = value == expected;
    } else if (name == "sec-websocket-extensions") {
      // A header with an empty value names no extension and is let through.
      if (!Tokens(value).empty()) {
        verdict.reason = "the server picked an extension that was not offered";
        return verdict;
      }
    } else if (name == "sec-websocket-protocol") {
      // The picked name is lowered before the search, so the names in offeredProtocols must be in
      // lower case too; HandleHead gets them so from Tokens.
      const std::string picked = Lower(value);
      if (std::find(offeredProtocols.begin(), offeredProtocols.end(), picked) == offeredProtocols.end()) {
        verdict.reason = "the server picked a subprotocol that was not offered";
        return verdict;
      }
    }
  }
  if (accepts != 1 || !acceptMatches) {
    verdict.reason = "Sec-WebSocket-Accept is missing or wrong";
  } else if (!upgrade) {
    verdict.reason = "no \"Upgrade: websocket\"";
  } else if (!connection) {
    verdict.reason = "\"Connection\" does not hold \"upgrade\"";
  } else {
    verdict.accepted = true;
  }
  return verdict;
}

// ---- Holder -------------------------------------------------------------------------------------

void CWebSocketHandShake::CallbackHolder::Set(IWebSocketConnectionCallback* callback) {
  // Taking the lock waits for an Invoke running on another thread, so once Set(nullptr) returns
  // there, the old callback is no longer in use through this holder.
  std::lock_guard guard(lock_);
  callback_ = callback;
}

// ---- Handshake ----------------------------------------------------------------------------------

CWebSocketHandShake::CWebSocketHandShake(CQVCUrlRequest* request, IWebSocketHandShakeCallBack* callback,
                                         int connectOnly, int pingEx, int keepQuery)
    : request_(request), callback_(callback), connect_only_(connectOnly), ping_ex_(pingEx), keep_query_(keepQuery) {
  if (connect_only_ != 0) SetConnectOnlyMode();
}

// Neither pointer is owned; both objects are left alone here.
CWebSocketHandShake::~CWebSocketHandShake() {
  request_ = nullptr;
  callback_ = nullptr;
}

void CWebSocketHandShake::SetConnectOnlyMode() {
  CURL* easy = request_ != nullptr ? request_->GetEasyHandle() : nullptr;
  if (easy == nullptr) return;
  // libcurl stops after connecting, and the bytes then go through curl_easy_send and
  // curl_easy_recv.
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L);
  // For this option 0 selects libcurl's built-in connect limit of 300 seconds, whereas 0 for
  // CURLOPT_TIMEOUT above means no limit.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 0L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  // Through an HTTP proxy the upgrade must reach the server, not the proxy.
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
}

int CWebSocketHandShake::WebSocket_SendHandShakeRequest() {
  // Set ahead of the early returns; WebSocket_CheckRecvData does nothing until this flag is on.
  holder_.handshake_sent.store(1);
  if (request_ == nullptr || connect_only_ == 0) return 0;
  // Kept as a member because HandleHead later reads the offered subprotocols from these same
  // lines.
  header_lines_ = request_->GetRequestHeaderLines();
  key_ = GenerateWebSocketKey();
  request_text_ = BuildWebSocketUpgradeRequest(request_->GetUrl().str(), ping_ex_, keep_query_, key_, header_lines_);
  request_written_ = 0;
  if (request_text_.empty()) {
    WLOG(1, "Wh2kRn5TzQ8", << "[CWebSocketHandShake::WebSocket_SendHandShakeRequest] the URL cannot be split");
    return 0;
  }
  (void)WebSocket_CheckSendData();
  // Says that the request was built, whatever became of the first write: after a would-block
  // IsWritePending gives 1, and after an error Broken has already run.
  return 1;
}

// A closed connection reports nothing pending, even with part of the request unsent.
int CWebSocketHandShake::IsWritePending() const {
  return holder_.closed.load() == 0 && request_written_ < request_text_.size() ? 1 : 0;
}

// Returns 1 when the request is fully written or the socket would block, and 0 when there was
// nothing to write or the connection broke.
int CWebSocketHandShake::WebSocket_CheckSendData() {
  CURL* easy = request_ != nullptr ? request_->GetEasyHandle() : nullptr;
  if (easy == nullptr || holder_.closed.load() != 0 || request_written_ >= request_text_.size()) return 0;
  while (request_written_ < request_text_.size()) {
    size_t sent = 0;
    const CURLcode code =
        curl_easy_send(easy, request_text_.data() + request_written_, request_text_.size() - request_written_, &sent);
    if (code == CURLE_AGAIN) {
      WLOG(4, "Wh3bKw8RyN5", << "[CWebSocketHandShake::WebSocket_CheckSendData] upgrade request write would block at "
                             << request_written_ << " of " << request_text_.size() << " bytes");
      return 1;
    }
    if (code != CURLE_OK) {
      Broken(code);
      return 0;
    }
    // libcurl may take just part of the data. If 120 of 300 bytes go out, the next pass, or the
    // next call after a would-block, starts at offset 120 with 180 left.
    request_written_ += sent;
  }
  return 1;
}

ConnectOnlyRead ReadConnectOnly(void* easy, const std::function<bool(const char* data, size_t length)>& take,
                                bool plainSocket, size_t maxBytes) {
  ConnectOnlyRead out;
  char piece[kReadPiece];
  size_t taken = 0;
  for (;;) {
    // Tested before each receive, so the total can pass maxBytes by less than one piece: with a
    // limit of 20000, two full pieces of 16384 give 32768 bytes.
    if (taken >= maxBytes) {
      out.limited = true;
      return out;
    }
    size_t got = 0;
    const CURLcode result = curl_easy_recv(easy, piece, sizeof(piece), &got);
    out.code = result;
    if (result == CURLE_AGAIN) {
      out.would_block = true;
      return out;
    }
    // CURLE_OK with no bytes is the peer's orderly close, which leaves code at 0.
    if (result != CURLE_OK || got == 0) {
      out.closed = true;
      return out;
    }
    // The refused piece has already left libcurl and is not offered again, so `take` must store
    // whatever it still needs before returning false.
    if (!take(piece, got)) return out;
    taken += got;
    if (plainSocket && got < sizeof(piece)) {
      // The socket had no more: the poll reports whatever comes next.
      out.would_block = true;
      return out;
    }
  }
}

// Uses request_ without a null test, so callers must have checked it. The channel hears of the
// close before its callback is removed; the other way round, Invoke would find no callback and the
// indication would be lost.
void CWebSocketHandShake::Broken(int code) {
  WLOG(3, "Wh6vLc2QpX9", << "[CWebSocketHandShake::WebSocket_CheckRecvData] websocket connection broken, CURL error:"
                         << code);
  if (QVCUrlRequestDriver* driver = request_->GetDriver()) driver->CancelRequest(request_->GetRequestID(), kBrokenCancelReason);
  holder_.Invoke([code](IWebSocketConnectionCallback* cb) { cb->OnCloseIndication(code); });
  holder_.Set(nullptr);
  holder_.closed.store(1);
  CloseConnection();
}

// Unlike Broken, this also tells the request object that the upgrade failed. The code is the HTTP
// status, such as 403, or kUnreadableHeadCode.
void CWebSocketHandShake::Refuse(int code, const std::string& reason) {
  WLOG(2, "Wh9mTx4KdR3", << "[CWebSocketHandShake::WebSocket_HandleStatusLine] upgrade refused (" << reason
                         << "), status " << code);
  if (QVCUrlRequestDriver* driver = request_->GetDriver()) driver->CancelRequest(request_->GetRequestID(), kBrokenCancelReason);
  if (callback_ != nullptr) callback_->OnHandShakeResult(0, 0, 1);
  holder_.Invoke([code](IWebSocketConnectionCallback* cb) { cb->OnCloseIndication(code); });
  CloseConnection();
  holder_.Set(nullptr);
  holder_.closed.store(1);
}

void ShutdownConnectOnlyConnection(void* easy) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  // The call can succeed and still give CURL_SOCKET_BAD when the handle has no live connection, so
  // both are tested.
  if (easy != nullptr && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) == CURLE_OK &&
      socket != CURL_SOCKET_BAD) {
    ::shutdown(socket, SHUT_RDWR);
  }
}

void CWebSocketHandShake::CloseConnection() {
  if (request_ != nullptr) ShutdownConnectOnlyConnection(request_->GetEasyHandle());
}

// `blankLine` is the offset of the CRLFCRLF in head_, so the view passed on ends before it.
void CWebSocketHandShake::HandleHead(size_t blankLine) {
  const std::string_view head(head_.data(), blankLine);
  for (std::string_view line : HeadLines(head)) LogHeadLine(line);
  std::vector<std::string> offered;
  for (const std::string& line : header_lines_) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && Lower(Trim(std::string_view(line).substr(0, colon))) == "sec-websocket-protocol") {
      // Offers from several header lines are merged: "Sec-WebSocket-Protocol: chat, Super" adds
      // "chat" and "super".
      for (std::string& token : Tokens(std::string_view(line).substr(colon + 1))) offered.push_back(std::move(token));
    }
  }
  const WebSocketUpgradeVerdict verdict = JudgeWebSocketUpgradeResponse(head, key_, offered);
  if (!verdict.accepted) {
    Refuse(verdict.status != 0 ? verdict.status : kUnreadableHeadCode, verdict.reason);
    return;
  }
  // Success is reported before any leftover bytes are handed over, so the request object learns of
  // the upgrade ahead of the first frame data.
  if (callback_ != nullptr) callback_->OnHandShakeResult(1, ping_ex_, event_drive_mode.load());
  // The separator is four bytes long. With the blank line at 120 and 150 bytes in head_, the 26
  // bytes from offset 124 go to the channel.
  const size_t after = blankLine + 4;
  if (head_.size() > after) {
    auto rest = std::make_unique<CQVResponse>();
    rest->SetBigResponseFlag(1);
    if (rest->AppendData(head_.data() + after, 1, head_.size() - after) != 0) {
      holder_.Invoke([&rest](IWebSocketConnectionCallback* cb) { cb->OnDataReceived(std::move(rest)); });
    }
  }
}

int CWebSocketHandShake::WebSocket_CheckRecvData() {
  if (connect_only_ == 0 || request_ == nullptr || request_->GetEasyHandle() == nullptr ||
      holder_.handshake_sent.load() == 0 || holder_.closed.load() != 0) {
    return 0;
  }
  std::string read;
  // Nothing more is needed of a head once it is over its cap.
  const ConnectOnlyRead result = ReadConnectOnly(request_->GetEasyHandle(), [&](const char* data, size_t length) {
    read.append(data, length);
    // The piece that crosses the cap is already appended, so the size test below sees a head over
    // the limit and refuses it.
    return head_.size() + read.size() <= kMaxResponseHead;
  });
  const bool alive = !result.closed;
  const int code = result.code;
  const bool wouldBlock = result.would_block;
  could_read.store(0);
  if (holder_.connection_good.load() != 0) return 0;
  if (!read.empty()) {
    head_ += read;
    // The search covers all of head_, not just the new bytes, because the separator can be split
    // between two reads.
    const size_t blank = head_.find("\r\n\r\n");
    // The cap applies to where the head ends, so frame bytes behind a short head do not count
    // against it. Without a blank line and still under the cap, the bytes stay in head_ for the
    // next call.
    if (blank == std::string::npos || blank > kMaxResponseHead) {
      if (head_.size() > kMaxResponseHead) {
        Refuse(kUnreadableHeadCode, "the response head is longer than 64 KiB");
        head_.clear();
        return 1;
      }
    } else {
      HandleHead(blank);
      head_.clear();
      head_.shrink_to_fit();
      return 1;
    }
  }
  // Reached when the connection ended before a full head arrived.
  if (!alive) {
    Broken(code);
    return read.empty() ? 0 : 1;
  }
  if (read.empty() && wouldBlock && ping_ex_ != 0) {
    holder_.Invoke([](IWebSocketConnectionCallback* cb) { cb->OnPingEx(); });
  }
  return read.empty() ? 0 : 1;
}

}  // namespace QV_webservice::httprequest
