// The TLS library's own minimal HTTP/1.1 client, used only to fetch intermediate certificates
// (AIA) and to post OCSP requests from inside a handshake.
//
// One connection per request: dial, write one request, read one response within fixed limits,
// close. One deadline bounds the whole exchange: name lookup, connect, write and every read. Only
// 2xx answers succeed. Bodies are read by Content-Length, by chunked coding or until the peer
// closes, never beyond 16 MiB; a body shorter than its declared length is an error.
//
// Thread-safety: the functions share no state; any number may run at once on different threads.
// A connection is used by one call only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "wbtls/cert.h"
#include "wbtls/error.h"
#include "wbtls/io/deadline.h"
#include "wbtls/io/io.h"
#include "wbtls/result.h"
#include "wbtls/text.h"

namespace wbtls::http {

// Bytes taken from the socket per read.
inline constexpr size_t kReadStep = 1024;
// Pending (unconsumed) head data beyond which no more is read: `LineTooLong`.
inline constexpr size_t kMaxPendingBytes = 8192;
// The whole response head (status line, headers, chunk-size and trailer lines) may not exceed
// this many bytes: `LineTooLong`.
inline constexpr size_t kMaxHeadBytes = 65536;
// Largest body accepted, declared or read.
inline constexpr uint64_t kMaxBodyBytes = 16777216;
// Largest body of an AIA answer (a certificate, or a few in PKCS#7), declared or read; nothing
// beyond it is read or parsed.
inline constexpr uint64_t kMaxAIABodyBytes = 65536;
// Time bound of one AIA certificate fetch.
inline constexpr int64_t kAIAFetchTimeoutMs = 5000;
// Time bound of one OCSP exchange.
inline constexpr int64_t kOCSPFetchTimeoutMs = 2000;

struct URL {
  std::string host;       // without port and without brackets
  std::string host_port;  // host (bracketed when IPv6) + ":" + port
  std::string path;       // from the first "/" after the authority, query included; "/" when none
  bool https = false;
};

// A parsed URL, or an error for a scheme other than http or https (any case), user info, an
// empty host, an unclosed "[", or a port that is not 1 to 65535. A text without "://" is http.
[[nodiscard]] ErrorOrResult<URL> ParseURL(const std::string& text);

enum Method : int32_t {
  kGet = 0,      // "GET"
  kPost = 1,     // "POST"
  kConnect = 2,  // "CONNECT" (never sent by this library)
};
// "GET", "POST", "CONNECT", or "???" for any other value.
const char* MethodName(int32_t method);

// Header name to one value (a repeated name keeps the last), in ascending byte order of names.
using Headers = std::map<std::string, std::string>;

struct Request {
  Headers headers;  // names as the caller wrote them
  int32_t method = kGet;
  std::string target;
  Bytes body;

  // The value of the header named `name` in any case; "" when absent.
  std::string Header(const std::string& name) const;
};

struct Response {
  Headers headers;  // names in lower case
  Bytes body;
  int32_t status = 0;

  // The value of the header named `name` (lower-cased before the look-up); "" when absent.
  std::string Header(const std::string& name) const;
};

// A malformed or oversized response.
class ReadError : public Error {
 public:
  enum Code : int32_t {
    kLineTooLong = 0,          // a head line (or the whole head) passed its size bound
    kInvalidHeader = 1,        // a header line without ":", or an unusable or conflicting body framing
    kBodyTooLarge = 2,         // the body is declared or read beyond its bound, or declared negative
    kInvalidResponseLine = 3,  // a status line with fewer than two fields or a bad status
    kInvalidRequestLine = 4,   // request parsing (never done by this client)
    kUnknownMethod = 5,        // request parsing (never done by this client)
  };
  explicit ReadError(int32_t code);
  int32_t Code() const { return code_; }

 private:
  const int32_t code_;
};
ErrorPtr MakeReadError(int32_t code);

// Connects to the URL's host and port. With a deadline the lookup and connect are bounded by it
// and the socket is left non-blocking. https cannot be dialed until the library's own TLS
// connection exists: a clear error.
[[nodiscard]] ErrorOrResult<std::shared_ptr<io::ISocket>> Dial(const URL& url,
                                                               const std::optional<io::Deadline>& deadline);
// Request line, headers in name order (User-Agent "wbtls http" added when absent), blank line,
// body.
[[nodiscard]] Status WriteRequest(io::ISocket& connection, const Request& request,
                                  const std::optional<io::Deadline>& deadline);
// One whole response (status, headers, a body of at most `max_body` bytes).
[[nodiscard]] ErrorOrResult<Response> ReadResponse(io::ISocket& connection,
                                                   const std::optional<io::Deadline>& deadline,
                                                   uint64_t max_body = kMaxBodyBytes);

// GET of a certificate (DER, PEM, PKCS#7 or PKCS#12 body of at most kMaxAIABodyBytes), read and
// parsed within `deadline`.
[[nodiscard]] ErrorOrResult<Certificate> GetCertificate(const std::string& url, const io::Deadline& deadline);
// POST of a DER OCSP request; the response body.
[[nodiscard]] ErrorOrResult<Bytes> PostOCSP(const std::string& url, const Bytes& request, const io::Deadline& deadline);

}  // namespace wbtls::http
