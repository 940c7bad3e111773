/*
 * Performs single HTTP/1.1 exchanges to fetch certificates and post OCSP requests. ParseURL splits
 * the address, Dial resolves and connects, WriteRequest sends the head and body as one text, and
 * ReadResponse runs a ResponseReader over the socket. The reader takes head and body from one
 * pending buffer, so bytes that arrive with the head are not lost to the body. Exchange passes one
 * deadline through all these steps, so time used by one is gone for the next, and it turns
 * statuses outside 2xx into errors.
 */
#include "wbtls/http.h"

#include "wbtls/conn.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wbtls/io/plaintext_socket.h"
#include "wbtls/io/socket_error.h"
#include "wbtls/io/whole_buffer.h"

namespace wbtls::http {
namespace {

// Port digits beyond this are never a valid port.
constexpr size_t kMaxPortDigits = 5;
constexpr uint32_t kMaxPort = 65535;
// Status classes.
constexpr int32_t kFirstSuccessStatus = 200;
constexpr int32_t kFirstRedirectStatus = 300;
constexpr int32_t kNoContentStatus = 204;
constexpr int32_t kNotModifiedStatus = 304;

// Changes only A to Z, so the result does not depend on the process locale.
std::string LowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string TrimSpace(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && IsSpace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Empty text is not a number, which rejects "host:" with no port and a Content-Length with no
// value.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

ErrorPtr URLError(const std::string& why) { return MakeError("invalid URL: " + why); }

ErrorPtr StatusError(int32_t status) { return MakeError("responder returned HTTP error: " + std::to_string(status)); }

// The first IPv4 address of `host`, looked up within the deadline. The lookup runs on a thread of
// its own that owns its result, so a deadline that passes first leaves nothing behind that
// refers to the caller.
ErrorOrResult<std::string> ResolveIPv4(const std::string& host, const std::optional<io::Deadline>& deadline) {
  in_addr numeric{};
  // A numeric address is returned as it stands, with no lookup and no thread. Only the success of
  // the parse matters, not the parsed value.
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return host;

  // Held through a shared pointer by both the caller and the lookup thread, so whichever finishes
  // last frees it.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    std::string ip;
  };
  auto lookup = std::make_shared<Lookup>();
  // Captures the host by copy, because a detached thread may still run after the caller's string
  // is gone.
  auto run = [host](Lookup& into) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::string ip;
    if (rc == 0 && found != nullptr) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) ip = text;
    }
    if (found != nullptr) freeaddrinfo(found);
    // Locked only after getaddrinfo has returned. Holding the mutex during the lookup would keep
    // the waiting caller from waking at its deadline.
    std::lock_guard<std::mutex> lock(into.mutex);
    into.rc = rc;
    into.ip = ip;
    into.done = true;
    into.done_cv.notify_all();
  };
  if (!deadline.has_value()) {
    // With no deadline there is nothing to cut short, so the lookup runs on the calling thread and
    // blocks as long as it takes.
    run(*lookup);
  } else {
    // std::thread throws when no thread can be started. The catch turns that into an ordinary
    // error result.
    try {
      std::thread([lookup, run] { run(*lookup); }).detach();
    } catch (...) {
      return MakeError("failed to start name lookup of: " + host);
    }
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // The predicate covers a lookup that finished before the wait began, as well as spurious
    // wake-ups.
    if (!lookup->done_cv.wait_for(lock, std::chrono::milliseconds(deadline->Remaining()),
                                  [&] { return lookup->done; })) {
      return io::MakeTimeoutError();
    }
  }
  // The lock used for waiting was released at the end of its block, so the mutex is not locked
  // twice by this thread.
  std::lock_guard<std::mutex> lock(lookup->mutex);
  if (lookup->rc != 0 || lookup->ip.empty()) {
    return MakeError("failed to resolve host: " + host + " (" + gai_strerror(lookup->rc) + ")");
  }
  return lookup->ip;
}

// Reads one response from a connection: a pending byte string fed in bounded steps.
class ResponseReader {
 public:
  // The connection and the deadline are kept by reference, so both must outlive the reader.
  ResponseReader(io::ISocket& connection, const std::optional<io::Deadline>& deadline, uint64_t max_body)
      : connection_(connection), deadline_(deadline), max_body_(max_body) {}

  ErrorOrResult<Response> Read() {
    Response response;
    auto status_line = nextLine();
    if (status_line.IsError()) return status_line.GetError();
    auto status = parseStatusLine(status_line.Value());
    if (status.IsError()) return status.GetError();
    response.status = status.Value();

    std::optional<std::string> content_length;
    while (true) {
      auto line = nextLine();
      if (line.IsError()) return line.GetError();
      // The blank line ends the head. What is left in pending_ after it already belongs to the
      // body.
      if (line.Value().empty()) break;
      size_t colon = line.Value().find(':');
      if (colon == std::string::npos) return MakeReadError(ReadError::kInvalidHeader);
      std::string name = LowerASCII(line.Value().substr(0, colon));
      std::string value = TrimSpace(line.Value().substr(colon + 1));
      if (name == "content-length") {
        // Two different lengths leave the body's end unknown.
        if (content_length.has_value() && *content_length != value) return MakeReadError(ReadError::kInvalidHeader);
        content_length = value;
      }
      response.headers[name] = value;
    }

    if (response.status / 100 == 1 || response.status == kNoContentStatus || response.status == kNotModifiedStatus) {
      return response;  // these never carry a body
    }
    auto transfer_encoding = response.headers.find("transfer-encoding");
    ErrorOrResult<Bytes> body = Bytes();
    // Framing is chosen in a fixed order: chunked coding, then Content-Length, then reading until
    // the peer closes. A response with both headers is refused, because the two could disagree on
    // where the body ends.
    if (transfer_encoding != response.headers.end()) {
      if (content_length.has_value() || LowerASCII(transfer_encoding->second) != "chunked") {
        return MakeReadError(ReadError::kInvalidHeader);
      }
      body = readChunked();
    } else if (content_length.has_value()) {
      auto length = parseContentLength(*content_length, max_body_);
      if (length.IsError()) return length.GetError();
      body = readSized(length.Value());
    } else {
      body = readUntilClose();
    }
    if (body.IsError()) return body.GetError();
    response.body = body.TakeValue();
    return response;
  }

 private:
  static ErrorOrResult<int32_t> parseStatusLine(const std::string& line) {
    auto fields = Split(line, ' ');
    if (fields.size() < 2) return MakeReadError(ReadError::kInvalidResponseLine);
    int32_t status = 0;
    for (char c : fields[1]) {
      if (c < '0' || c > '9') break;
      // Tested before multiplying, so the value stays at or below 999999 and cannot overflow 32
      // bits.
      if (status > 99999) return MakeReadError(ReadError::kInvalidResponseLine);
      status = status * 10 + (c - '0');
    }
    return status;
  }

  // Tells malformed from too large: "abc" is an invalid header, while "-5" and anything above
  // max_body are too large. Leading zeros do not count as length, so "0001024" has first = 3, four
  // significant digits and the value 1024.
  static ErrorOrResult<uint64_t> parseContentLength(const std::string& value, uint64_t max_body) {
    bool negative = !value.empty() && value[0] == '-';
    std::string digits = negative ? value.substr(1) : value;
    if (!AllDigits(digits)) return MakeReadError(ReadError::kInvalidHeader);
    if (negative) return MakeReadError(ReadError::kBodyTooLarge);
    size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return uint64_t{0};
    // Nine digits at most keep stoull from overflowing. The largest such number, 999999999, is far
    // above the default bound of 16777216, so no length allowed by that bound is lost.
    if (digits.size() - first > 9) return MakeReadError(ReadError::kBodyTooLarge);
    uint64_t n = std::stoull(digits.substr(first));
    if (n > max_body) return MakeReadError(ReadError::kBodyTooLarge);
    return n;
  }

  // One read of at most `step` bytes; an empty text at the end of data when `eof_ok`.
  ErrorOrResult<std::string> readStep(size_t step, bool eof_ok) {
    auto chunk = deadline_.has_value() ? io::ReadWithDeadline(connection_, step, *deadline_)
                                       : io::ReadUpTo(connection_, step);
    if (chunk.IsError()) {
      // Body readers see the end of data as an empty text, which lets them tell a closed
      // connection from a failed read.
      if (eof_ok && ErrorIs<io::EOFError>(chunk.GetError())) return std::string();
      return chunk.GetError();
    }
    // Where more data is required, an empty read counts as the end. Otherwise nextLine would keep
    // asking for data that never comes.
    if (chunk.Value().empty() && !eof_ok) return io::MakeEOFError();
    return chunk;
  }

  // More head data; the pending data may not grow past its bound.
  Status readMore() {
    // The bound is tested before the read, so pending_ can pass 8192 by one step, up to 9216
    // bytes.
    if (pending_.size() > kMaxPendingBytes) return MakeReadError(ReadError::kLineTooLong);
    auto chunk = readStep(kReadStep, false);
    if (chunk.IsError()) return chunk.GetError();
    pending_ += chunk.Value();
    return OkStatus();
  }

  // A whole line from the pending data, ended by "\r\n" or a bare "\n".
  std::optional<std::string> takeLine() {
    size_t lf = pending_.find('\n');
    if (lf == std::string::npos) return std::nullopt;
    // For "OK\r\n" lf is 3 and end is 2: the line is "OK", and four bytes are counted and erased.
    size_t end = (lf > 0 && pending_[lf - 1] == '\r') ? lf - 1 : lf;
    std::string line = pending_.substr(0, end);
    head_bytes_ += lf + 1;
    pending_.erase(0, lf + 1);
    return line;
  }

  ErrorOrResult<std::string> nextLine() {
    while (true) {
      auto line = takeLine();
      if (head_bytes_ > kMaxHeadBytes) return MakeReadError(ReadError::kLineTooLong);
      if (line.has_value()) return *line;
      // Taken lines and the unfinished one count together, so many short headers reach the bound
      // too. A single endless line is stopped earlier, by the limit in readMore.
      if (head_bytes_ + pending_.size() > kMaxHeadBytes) return MakeReadError(ReadError::kLineTooLong);
      auto more = readMore();
      if (more.IsError()) return more.GetError();
    }
  }

  // Reads until `n` bytes are pending (false at the end of data).
  ErrorOrResult<bool> fill(size_t n) {
    while (pending_.size() < n) {
      size_t missing = n - pending_.size();
      // Asks for no more than is missing, and at most 16384 bytes at a time, so memory grows with
      // data that arrives and not with the declared length.
      auto chunk = readStep(missing < kReadStep * 16 ? missing : kReadStep * 16, true);
      if (chunk.IsError()) return chunk.GetError();
      if (chunk.Value().empty()) return false;
      pending_ += chunk.Value();
    }
    return true;
  }

  ErrorOrResult<Bytes> readSized(uint64_t n) {
    auto whole = fill(n);
    if (whole.IsError()) return whole.GetError();
    if (!whole.Value()) {
      return MakeError("response body ended early: " + std::to_string(pending_.size()) + " of " + std::to_string(n) +
                       " bytes");
    }
    // pending_ may hold more than n bytes if extra data came with the head. The surplus is left
    // out of the body and goes away with the reader.
    return pending_.substr(0, n);
  }

  ErrorOrResult<Bytes> readUntilClose() {
    Bytes body = std::move(pending_);
    // A moved-from string has no guaranteed content, so it is cleared explicitly before anything
    // could use it again.
    pending_.clear();
    if (body.size() > max_body_) return MakeReadError(ReadError::kBodyTooLarge);
    while (true) {
      auto chunk = readStep(kReadStep * 16, true);
      if (chunk.IsError()) return chunk.GetError();
      if (chunk.Value().empty()) return body;
      body += chunk.Value();
      // Tested after each append, so the body passes its bound by at most one read before the
      // error.
      if (body.size() > max_body_) return MakeReadError(ReadError::kBodyTooLarge);
    }
  }

  ErrorOrResult<Bytes> readChunked() {
    Bytes body;
    // Chunk-size lines, chunk ends and trailers share the head's allowance afresh, beside the
    // body's own bound.
    head_bytes_ = 0;
    while (true) {
      auto line = nextLine();
      if (line.IsError()) return line.GetError();
      // Drops chunk extensions: "1a;x=1" leaves "1a", a chunk of 26 bytes. Without a ";" the whole
      // line is kept.
      std::string size_text = TrimSpace(line.Value().substr(0, line.Value().find(';')));
      // Eight hex digits are at most 4294967295, so neither stoull nor the 64-bit sum below can
      // overflow. The character test is needed because stoull itself would accept a sign or a "0x"
      // prefix.
      if (size_text.empty() || size_text.size() > 8 ||
          size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return MakeReadError(ReadError::kInvalidHeader);
      }
      uint64_t size = std::stoull(size_text, nullptr, 16);
      if (size == 0) break;
      // Checked before the chunk is read, so an oversized chunk costs no further reading.
      if (body.size() + size > max_body_) return MakeReadError(ReadError::kBodyTooLarge);
      auto whole = fill(size);
      if (whole.IsError()) return whole.GetError();
      if (!whole.Value()) return MakeError("response body ended early: inside a chunk");
      // Only this chunk is taken. Bytes of its line end or of the next chunk may already be
      // pending and must stay for nextLine.
      body += pending_.substr(0, size);
      pending_.erase(0, size);
      auto end = nextLine();
      if (end.IsError()) return end.GetError();
      // The data must be followed directly by a line end. Anything else means the stated size and
      // the real data do not match.
      if (!end.Value().empty()) return MakeReadError(ReadError::kInvalidHeader);
    }
    while (true) {  // trailers, up to the blank line
      auto line = nextLine();
      if (line.IsError()) return line.GetError();
      // Trailer fields are read past and dropped, so they never reach response.headers.
      if (line.Value().empty()) return body;
    }
  }

  io::ISocket& connection_;
  const std::optional<io::Deadline>& deadline_;
  const uint64_t max_body_;
  std::string pending_;
  size_t head_bytes_ = 0;  // bytes of lines taken so far
};

// One exchange: dial, write, read (a body of at most `max_body` bytes), and the 2xx rule.
ErrorOrResult<Response> Exchange(const URL& url, const Request& request, const io::Deadline& deadline,
                                 uint64_t max_body = kMaxBodyBytes) {
  std::optional<io::Deadline> bound(deadline);
  auto connection = Dial(url, bound);
  if (connection.IsError()) return connection.GetError();
  auto written = WriteRequest(*connection.Value(), request, bound);
  if (written.IsError()) return written.GetError();
  auto response = ReadResponse(*connection.Value(), bound, max_body);
  if (response.IsError()) return response.GetError();
  connection.Value()->Close();
  int32_t status = response.Value().status;
  // Redirects are not followed: a 301 ends as "responder returned HTTP error: 301".
  if (status < kFirstSuccessStatus || status >= kFirstRedirectStatus) return StatusError(status);
  return response;
}

}  // namespace

ErrorOrResult<URL> ParseURL(const std::string& text) {
  for (unsigned char c : text) {
    // Blanks and control bytes would change the request line or the Host header.
    if (c <= 0x20 || c == 0x7f) return URLError("blank or control character");
  }
  URL url;
  std::string rest = text;
  size_t scheme_end = text.find("://");
  if (scheme_end != std::string::npos && text.find_first_of("/?#") > scheme_end) {
    std::string scheme = LowerASCII(text.substr(0, scheme_end));
    if (scheme == "https") {
      url.https = true;
    } else if (scheme != "http") {
      return URLError("scheme is not http or https");
    }
    rest = text.substr(scheme_end + 3);
  }
  size_t authority_end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, authority_end);
  std::string path = authority_end == std::string::npos ? std::string() : rest.substr(authority_end);
  // The fragment is never sent. What remains always starts with "/": "host#top" gives "/" and
  // "host?q=1" gives "/?q=1".
  path = path.substr(0, path.find('#'));
  if (path.empty()) path = "/";
  if (path[0] == '?') path = "/" + path;
  url.path = path;

  // Only the authority is searched, so an "@" in the path or query is allowed.
  if (authority.find('@') != std::string::npos) return URLError("user information is not accepted");
  std::string port;
  bool has_port = false;
  bool bracketed = false;
  // Brackets keep the colons of an IPv6 address apart from the port's colon. "[::1]:8080" gives
  // host "::1", port "8080" and host_port "[::1]:8080".
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return URLError("unclosed '['");
    url.host = authority.substr(1, close - 1);
    bracketed = true;
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return URLError("text after ']'");
      has_port = true;
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port = authority.substr(colon + 1);
    }
  }
  if (url.host.empty()) return URLError("no host");
  if (has_port) {
    // The digit count is limited before conversion, so stoul cannot overflow.
    if (!AllDigits(port) || port.size() > kMaxPortDigits) return URLError("port is not a number");
    uint32_t value = static_cast<uint32_t>(std::stoul(port));
    if (value == 0 || value > kMaxPort) return URLError("port out of range");
    // Writes the port back without leading zeros, so "00080" becomes "80".
    port = std::to_string(value);
  } else {
    port = url.https ? "443" : "80";
  }
  url.host_port = (bracketed ? "[" + url.host + "]" : url.host) + ":" + port;
  return url;
}

const char* MethodName(int32_t method) {
  switch (method) {
    case kGet:
      return "GET";
    case kPost:
      return "POST";
    case kConnect:
      return "CONNECT";
    default:
      return "???";
  }
}

// Request names keep the caller's spelling, so each key is lower-cased and compared in turn. When
// several differ only in case, the first in map order wins.
std::string Request::Header(const std::string& name) const {
  std::string wanted = LowerASCII(name);
  for (const auto& [key, value] : headers) {
    if (LowerASCII(key) == wanted) return value;
  }
  return "";
}

// The reader stored the names in lower case, so one map look-up is enough.
std::string Response::Header(const std::string& name) const {
  auto found = headers.find(LowerASCII(name));
  return found == headers.end() ? "" : found->second;
}

// The base class needs its message before code_ is set, so the lambda works it out from the
// constructor's argument.
ReadError::ReadError(int32_t code)
    : Error([code] {
        switch (code) {
          case kLineTooLong:
            return "line too long";
          case kInvalidHeader:
            return "invalid header";
          case kBodyTooLarge:
            return "body too large";
          case kInvalidResponseLine:
            return "invalid response line";
          case kInvalidRequestLine:
            return "invalid request line";
          case kUnknownMethod:
            return "unknown method";
          default:
            return "unknown read error";
        }
      }()),
      code_(code) {}

ErrorPtr MakeReadError(int32_t code) { return std::make_shared<ReadError>(code); }

ErrorOrResult<std::shared_ptr<io::ISocket>> Dial(const URL& url, const std::optional<io::Deadline>& deadline) {
  // The last colon is the one before the port. ParseURL always writes a port, so the error below
  // concerns URLs filled in by hand.
  size_t colon = url.host_port.rfind(':');
  if (colon == std::string::npos) return MakeError("address must be in the form <domain:port>");
  if (!url.host_port.empty() && url.host_port[0] == '[') {
    // The lookup asks for IPv4 addresses only, so a bracketed host is refused before any network
    // use.
    return MakeError("IPv6 hosts are not supported: " + url.host_port);
  }
  auto ip = ResolveIPv4(url.host, deadline);
  if (ip.IsError()) return ip.GetError();
  // The lookup may have used up the time, so the deadline is tested again before a connect is
  // started.
  if (deadline.has_value() && deadline->Expired()) return io::MakeTimeoutError();
  io::DialOptions options;
  options.deadline = deadline;
  options.io_mode = deadline.has_value() ? io::kNonBlocking : io::kBlocking;
  if (url.https) {
    // Verifying the responder's own certificate never starts further online queries.
    TLSConfig config;
    // The address dialed is the resolved IP, so the host name has to be given to the TLS layer
    // separately.
    config.SetOCSPMode(OCSPMode::OfflineOnly).SetFetchIntermediates(false).SetServerName(url.host);
    auto conn = Conn::Dial(ip.Value() + url.host_port.substr(colon), config, options);
    if (conn.IsError()) return conn.GetError();
    return std::shared_ptr<io::ISocket>(conn.Value());
  }
  auto socket = std::make_shared<io::PlaintextSocket>();
  auto dialed = socket->Dial(ip.Value() + url.host_port.substr(colon), options);
  if (dialed.IsError()) return dialed.GetError();
  if (deadline.has_value()) {
    auto mode = socket->SetIOMode(io::kNonBlocking);
    if (mode.IsError()) return mode.GetError();
  }
  return std::shared_ptr<io::ISocket>(socket);
}

Status WriteRequest(io::ISocket& connection, const Request& request, const std::optional<io::Deadline>& deadline) {
  std::string text = std::string(MethodName(request.method)) + " " + request.target + " HTTP/1.1\r\n";
  // Works on a copy, so the default User-Agent does not show up in the caller's request.
  Headers headers = request.headers;
  bool has_user_agent = false;
  // The map tells "user-agent" from "User-Agent", so the test ignores case. Otherwise both could
  // be sent.
  for (const auto& entry : headers) has_user_agent = has_user_agent || LowerASCII(entry.first) == "user-agent";
  if (!has_user_agent) headers["User-Agent"] = "wbtls http";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  // No Content-Length is added here. A caller that sends a body sets the header itself, as
  // PostOCSP does.
  text += request.body;
  return io::WriteAll(connection, text, deadline);
}

ErrorOrResult<Response> ReadResponse(io::ISocket& connection, const std::optional<io::Deadline>& deadline,
                                     uint64_t max_body) {
  ResponseReader reader(connection, deadline, max_body);
  return reader.Read();
}

// Fetches with the small AIA body bound and hands the body to the certificate parser. Any failure
// on the way, including a status outside 2xx, is returned before parsing.
ErrorOrResult<Certificate> GetCertificate(const std::string& url_text, const io::Deadline& deadline) {
  auto url = ParseURL(url_text);
  if (url.IsError()) return url.GetError();
  Request request;
  request.method = kGet;
  request.target = url.Value().path;
  request.headers["Host"] = url.Value().host;
  auto response = Exchange(url.Value(), request, deadline, kMaxAIABodyBytes);
  if (response.IsError()) return response.GetError();
  // Reading the answer is part of the fetch: it starts only while the fetch's time is left.
  if (deadline.Expired()) return io::MakeTimeoutError();
  return Certificate::FromSerialized(response.Value().body);
}

// Checks only the HTTP status and framing. The response body is returned undecoded, so its OCSP
// content is left to the caller.
ErrorOrResult<Bytes> PostOCSP(const std::string& url_text, const Bytes& body, const io::Deadline& deadline) {
  auto url = ParseURL(url_text);
  if (url.IsError()) return url.GetError();
  Request request;
  request.method = kPost;
  request.target = url.Value().path;
  request.body = body;
  request.headers["Content-Length"] = std::to_string(body.size());
  request.headers["Content-Type"] = "application/ocsp-request";
  request.headers["Connection"] = "keep-alive";
  request.headers["User-Agent"] = "wbtls";
  request.headers["Host"] = url.Value().host;
  auto response = Exchange(url.Value(), request, deadline);
  if (response.IsError()) return response.GetError();
  return response.TakeValue().body;
}

}  // namespace wbtls::http
