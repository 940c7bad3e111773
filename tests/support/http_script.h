// What a loopback HTTP server answers, and what it recorded of a request.
//
// A ScriptedResponse describes one answer: status, headers and body, how the body travels (sized
// with Content-Length or chunked, in pieces with pauses), and faults (the connection dropped after
// some body bytes, or no answer at all until the server stops). Builders chain:
//     ScriptedResponse::Text(200, "hello").WithHeader("ETag", "\"v1\"").Chunked(2)
//
// Plain value types; no thread rules of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wnet_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (ASCII case-insensitive) in `headers`, empty when absent.
std::string FindHeader(const HeaderList& headers, std::string_view name);
bool HasHeader(const HeaderList& headers, std::string_view name);

// The certificate of a loopback TLS server: PEM files, as TestPki writes them.
struct ServerTlsFiles {
  std::string cert_chain_file;  // the leaf first, then its intermediates
  std::string key_file;         // the leaf's private key
};

inline constexpr size_t kNoDrop = std::numeric_limits<size_t>::max();

struct ScriptedResponse {
  int status = 200;
  // Sent as given (duplicates allowed, e.g. two Set-Cookie). Content-Length and
  // Transfer-Encoding are the server's: scripted values of those two are ignored. Without a
  // Content-Type a non-empty body goes as "application/octet-stream".
  HeaderList headers;
  std::string body;
  // Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;
  // The body is written in pieces of this many bytes (0: one piece); chunked bodies send one
  // chunk per piece.
  size_t piece_size = 0;
  // Pause after each piece but the last (a slow body).
  std::chrono::milliseconds pause_between_pieces{0};
  // Pause before the status line is sent.
  std::chrono::milliseconds delay_before_response{0};
  // The connection is closed after this many body bytes (kNoDrop: never). With a sized body the
  // client sees fewer bytes than Content-Length announced (a value at or above the body size sends
  // the whole body); with a chunked body the chunks stop there and the final zero-size chunk never
  // comes (also when the value equals the body size). Empty sized bodies cannot be dropped.
  size_t drop_after_bytes = kNoDrop;
  // No answer at all: the request is recorded and the connection is held open, silent, until the
  // server stops (at most kMaxHold).
  bool silent = false;
  // Called on the server's connection thread after each piece of the body went to the socket, with
  // the body bytes sent so far. A test may wait in it (bounded) to hold the rest of the body back
  // until something else has happened.
  std::function<void(size_t sent)> after_piece;

  static constexpr std::chrono::seconds kMaxHold{60};

  static ScriptedResponse Text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedResponse Bytes(int status, std::string body);  // application/octet-stream
  static ScriptedResponse Redirect(int status, std::string location);
  static ScriptedResponse Silence();

  ScriptedResponse& WithHeader(std::string name, std::string value);
  ScriptedResponse& Chunked(size_t chunk_size = 0);
  ScriptedResponse& Slow(size_t piece_size, std::chrono::milliseconds pause);
  ScriptedResponse& DropAfter(size_t body_bytes);
  ScriptedResponse& DelayResponse(std::chrono::milliseconds delay);
};

struct RecordedRequest {
  std::string method;        // "GET"
  std::string target;        // path and query as sent: "/a/b?x=1"
  std::string path;          // "/a/b"
  std::string query;         // "x=1" (without "?")
  std::string version;       // "HTTP/1.1"
  std::string request_line;  // "GET /a/b?x=1 HTTP/1.1"
  HeaderList headers;        // see the server's notes on their order
  std::string body;          // the body bytes as sent (chunked bodies: after de-chunking)
  int remote_port = 0;       // the client's port: equal ports mean one reused connection
  bool tls = false;

  std::string Header(std::string_view name) const { return FindHeader(headers, name); }
  bool HasHeader(std::string_view name) const { return wnet_test::HasHeader(headers, name); }
};

}  // namespace wnet_test
