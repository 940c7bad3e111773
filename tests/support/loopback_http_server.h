// An in-process HTTP/1.1 server on 127.0.0.1 (plain or TLS) that answers scripted responses per
// path and records every request it receives.
//
//     wnet_test::LoopbackHttpServer server;                       // plain HTTP, port chosen by the OS
//     server.SetResponse("/a", ScriptedResponse::Text(200, "hello"));
//     ... client GETs server.Url("/a?x=1") ...
//     ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(5)));
//     EXPECT_EQ(server.Requests()[0].Header("User-Agent"), ...);
//
// Built on cpp-httplib. What it records and what it cannot do:
//   - Request headers come in name order (case-insensitive), values of one name in arrival order;
//     the request line is rebuilt from method, target and version. Bodies are recorded as sent
//     (multipart and gzip bodies are not parsed or decoded; chunked bodies are de-chunked).
//   - The server never compresses answers and never applies Range headers itself: a test scripts
//     206 answers when it wants them.
//   - Requests with methods outside GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, with an
//     unparsable Range header or an over-long head are refused by the library with 400 or 416 and
//     are not recorded. For exact bytes, lying lengths, header order, malformed answers or a drop
//     before the status line, use RawSocketPeer.
//   - Connections are kept alive for up to 2 s between requests, for up to 100 requests. The listen
//     queue is the system's largest, so a burst of connections is never dropped by the kernel.
//
// Thread-safe: every member may be called from any thread. Scripts and handlers run on the
// server's connection threads (one per connection); a handler must not call Stop().
#pragma once

#include "http_script.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wnet_test {

class LoopbackHttpServer {
 public:
  using TlsFiles = ServerTlsFiles;
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Plain HTTP.
  LoopbackHttpServer();
  // HTTPS with the given certificate chain and key.
  explicit LoopbackHttpServer(const TlsFiles& tls);
  // Stops the server.
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // True once the server listens (false: bad TLS files or no port).
  bool ok() const;
  int port() const;
  bool tls() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseUrl() const;
  // BaseUrl() + path_and_query ("/a?x=1").
  std::string Url(std::string_view path_and_query) const;

  // Every request for `path` (the target without its query) gets `response`.
  void SetResponse(const std::string& path, ScriptedResponse response);
  // Requests for `path` get the responses in turn; the last one repeats.
  void SetResponses(const std::string& path, std::vector<ScriptedResponse> responses);
  // Requests for `path` get what `handler` returns for the recorded request.
  void SetHandler(const std::string& path, Handler handler);
  // Paths without a script get this (default: 404 with the body "not found").
  void SetDefaultResponse(ScriptedResponse response);

  // A copy of every request received so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `count` requests were received; false when `timeout` passed first.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  // Stops listening, ends held and paused answers, and joins every connection thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wnet_test
