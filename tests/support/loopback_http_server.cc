/*
 * Runs a cpp-httplib server on a background thread and answers from scripts keyed by path. On a
 * connection thread the pre-routing step saves the arrived headers; Handle then builds the record,
 * chooses a script, stores the record, wakes waiters and only then answers. A client that holds an
 * answer can therefore rely on its request being listed. Scripts, records and stop flags share one
 * mutex and one condition variable, which also cuts scripted pauses short when the server stops.
 */
#include "loopback_http_server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace wnet_test {
namespace {

// An idle kept-alive connection occupies its thread for up to this long.
constexpr time_t kKeepAliveSeconds = 2;
constexpr size_t kKeepAliveMaxRequests = 100;
constexpr size_t kMaxRequestBody = 256u * 1024 * 1024;
constexpr std::chrono::seconds kStartTimeout{5};

// One thread per connection, so that a held or slow answer never starves other clients (the
// library's default pool has a fixed number of threads). Finished threads are joined on the next
// connection and all of them at shutdown.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  // Finished threads are reaped before a new one is added, so the list does not grow with every
  // past connection. The flag is shared by pointer because entries move when the vector grows,
  // while the thread keeps its own reference.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{std::thread([fn = std::move(fn), done] {
                               fn();
                               done->store(true);
                             }),
                             done});
  }

  // The list is swapped out under the lock and joined outside it. Joining waits for running
  // handlers, so held answers must be woken before the library gets here.
  void shutdown() override {
    std::vector<Entry> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (Entry& entry : threads) entry.thread.join();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The caller must hold mu_. A set flag means the thread has finished its work, so the join
  // hardly waits.
  void Reap() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::vector<Entry> threads_;
};

// The request's headers as they arrived, kept by the pre-routing step before it hides the ones
// that would make the library decode, parse or cut the body, and read by the handler that runs
// next on the same connection thread.
thread_local std::optional<HeaderList> t_arrived_headers;

// Headers the library adds to every request for its own use.
bool IsLibraryHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Wraps the name in a one-entry list to reuse the case-insensitive comparison of HasHeader.
bool SameHeaderName(const std::string& name, std::string_view other) { return HasHeader({{name, ""}}, other); }

// Either handler is set or sequence is used; the setters clear the one they do not fill. The index
// next counts up to sequence.size() and stays there.
struct Script {
  std::vector<ScriptedResponse> sequence;
  size_t next = 0;
  LoopbackHttpServer::Handler handler;
};

}  // namespace

struct LoopbackHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread listen_thread;
  // Filled in by the socket options callback while binding, for the second listen call in Start.
  socket_t listen_socket = INVALID_SOCKET;
  // Stays -1 unless Start gets all the way through, which is what ok() tests.
  int port = -1;
  bool tls = false;

  // Guards the fields below, which test threads and connection threads share. The fields above are
  // set up during construction.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::map<std::string, Script, std::less<>> scripts;
  ScriptedResponse default_response = ScriptedResponse::Text(404, "not found");
  bool stopping = false;
  bool stopped = false;

  // Waits for `duration` or until the server stops; true when it stops.
  bool WaitForStop(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mu);
    // New requests notify the same condition variable, so the predicate sends this wait back to
    // sleep unless the server is really stopping.
    return cv.wait_for(lock, duration, [this] { return stopping; });
  }

  void Start();
  RecordedRequest Record(const httplib::Request& req);
  ScriptedResponse Choose(const RecordedRequest& request);
  void Handle(const httplib::Request& req, httplib::Response& res);
  void Answer(ScriptedResponse script, httplib::Response& res);
};

void LoopbackHttpServer::Impl::Start() {
  // The library takes ownership of the queue and deletes it.
  server->new_task_queue = [] { return new ConnectionThreads(); };
  server->set_keep_alive_timeout(kKeepAliveSeconds);
  server->set_keep_alive_max_count(kKeepAliveMaxRequests);
  server->set_payload_max_length(kMaxRequestBody);
  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    HeaderList arrived;
    for (const auto& [name, value] : req.headers) {
      if (!IsLibraryHeader(name)) arrived.emplace_back(name, value);
    }
    t_arrived_headers = std::move(arrived);
    // The request object is the library's own non-const local; hiding these keeps the body raw
    // (no multipart parsing, no decoding), the answer uncompressed and uncut by ranges.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    for (const char* name : {"Content-Type", "Content-Encoding", "Accept-Encoding", "Range"}) {
      mutable_req.headers.erase(name);
    }
    // The library has already parsed the Range header by now, so erasing the header alone would
    // still let it cut the answer.
    mutable_req.ranges.clear();
    // Unhandled lets the library go on to read the body and call the matching handler.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  // One pattern catches every path, so that Choose does the matching and unscripted paths are
  // recorded as well.
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);

  // The library listens with a queue of 5. A client that opens a hundred connections at once (the
  // lanes of a runner do) overflows it: the kernel drops handshakes, the client's request is then
  // retransmitted with back-off, and the connection thread, waiting at most the keep-alive time for
  // a first request, closes what looks like a silent connection, so the client reads an empty
  // reply (or times out). Listening again with the system's largest queue keeps every connection.
  server->set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_socket = sock;
  });
  // A TLS server is not valid when its certificate setup failed. Each early return here leaves
  // port at -1.
  if (!server->is_valid()) return;
  int bound = server->bind_to_any_port("127.0.0.1");
  if (bound <= 0) return;
  if (listen_socket == INVALID_SOCKET || ::listen(listen_socket, SOMAXCONN) != 0) return;
  listen_thread = std::thread([this] { server->listen_after_bind(); });
  // Stop() before the accept loop runs would be lost; wait until it runs.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The port is published last, so ok() is true only if the accept loop was seen running within
  // the 5 seconds.
  if (server->is_running()) port = bound;
}

RecordedRequest LoopbackHttpServer::Impl::Record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // For "/a/b?x=1" the position is 4, giving path "/a/b" and query "x=1". Without a question mark
  // it is npos, so the path is the whole target and the query stays empty.
  size_t question = r.target.find('?');
  r.path = r.target.substr(0, question);
  if (question != std::string::npos) r.query = r.target.substr(question + 1);
  r.version = req.version;
  r.request_line = r.method + " " + r.target + " " + r.version;
  // The saved headers are moved out and cleared, so they cannot be taken for those of a later
  // request on this kept-alive connection.
  if (t_arrived_headers) {
    r.headers = std::move(*t_arrived_headers);
    t_arrived_headers.reset();
  } else {
    for (const auto& [name, value] : req.headers) {
      if (!IsLibraryHeader(name)) r.headers.emplace_back(name, value);
    }
  }
  r.body = req.body;
  r.remote_port = req.remote_port;
  r.tls = req.ssl != nullptr;
  return r;
}

ScriptedResponse LoopbackHttpServer::Impl::Choose(const RecordedRequest& request) {
  // Copied under the lock but called after its release, so a handler may block or use the server's
  // own methods without deadlocking on mu.
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = scripts.find(request.path);
    if (it == scripts.end()) return default_response;
    Script& script = it->second;
    if (!script.handler) {
      if (script.sequence.empty()) return default_response;
      // With two answers next runs 0, 1, 2 and then stays, so the indexes used are 0, 1, 1 and so
      // on. The empty sequence was handled above, as size() - 1 would wrap around.
      size_t index = std::min(script.next, script.sequence.size() - 1);
      if (script.next < script.sequence.size()) ++script.next;
      return script.sequence[index];
    }
    handler = script.handler;
  }
  return handler(request);
}

void LoopbackHttpServer::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded = Record(req);
  // A handler runs before its request is stored, so a request count taken inside it does not
  // include that request.
  ScriptedResponse script = Choose(recorded);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Stored and announced before Answer, which may block for as long as a silent script holds the
    // connection.
    requests.push_back(std::move(recorded));
  }
  cv.notify_all();
  Answer(std::move(script), res);
}

void LoopbackHttpServer::Impl::Answer(ScriptedResponse script, httplib::Response& res) {
  if (script.silent) {
    WaitForStop(ScriptedResponse::kMaxHold);
    res.status = 503;
    return;
  }
  // The result is not needed: when the server stops, the answer simply goes out early.
  if (script.delay_before_response.count() > 0) WaitForStop(script.delay_before_response);

  res.status = script.status;
  std::string content_type;
  for (const auto& [name, value] : script.headers) {
    if (SameHeaderName(name, "Content-Length") || SameHeaderName(name, "Transfer-Encoding")) continue;
    // Kept apart because the content providers take the type as an argument of their own. If it is
    // scripted more than once, the last value wins.
    if (SameHeaderName(name, "Content-Type")) {
      content_type = value;
      continue;
    }
    res.set_header(name.c_str(), value);
  }
  if (content_type.empty()) content_type = "application/octet-stream";

  // The library calls the providers after this method has returned, so they share ownership of the
  // script.
  auto shared = std::make_shared<const ScriptedResponse>(std::move(script));  // a large body is not copied
  if (shared->chunked) {
    res.set_chunked_content_provider(content_type, [this, shared](size_t offset, httplib::DataSink& sink) {
      const std::string& body = shared->body;
      // Tested before the end of the body, so that a drop at exactly the body size skips done()
      // and the closing chunk is never sent.
      if (offset >= shared->drop_after_bytes) return false;
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // For 1000 bytes in chunks of 100 with a drop at 500, end is 500: five chunks go out and the
      // call at offset 500 closes the connection. With kNoDrop, end is the body size.
      size_t end = std::min(body.size(), shared->drop_after_bytes);
      size_t piece = shared->piece_size == 0 ? end - offset : std::min(shared->piece_size, end - offset);
      if (!sink.write(body.data() + offset, piece)) return false;
      if (shared->after_piece) shared->after_piece(offset + piece);
      // The last piece reaches end, so no pause follows it. A stop during a pause abandons the
      // rest of the body.
      if (offset + piece < end && shared->pause_between_pieces.count() > 0 &&
          WaitForStop(shared->pause_between_pieces)) {
        return false;
      }
      return true;
    });
    return;
  }
  if (shared->body.empty()) {
    // The fallback type is not used for an empty body; only a scripted one is sent.
    if (HasHeader(shared->headers, "Content-Type")) res.set_header("Content-Type", content_type);
    return;
  }
  // Announces the full size even when a drop is scripted, so the client can tell that bytes are
  // missing.
  res.set_content_provider(shared->body.size(), content_type,
                           [this, shared](size_t offset, size_t, httplib::DataSink& sink) {
                             const std::string& body = shared->body;
                             size_t end = std::min(body.size(), shared->drop_after_bytes);
                             if (offset >= end) return false;  // the scripted drop
                             // With 1000 bytes, pieces of 100 and a drop at 250, the pieces are
                             // 100, 100 and 50, and the next call ends the connection.
                             size_t piece =
                                 shared->piece_size == 0 ? end - offset : std::min(shared->piece_size, end - offset);
                             if (!sink.write(body.data() + offset, piece)) return false;
                             if (shared->after_piece) shared->after_piece(offset + piece);
                             if (offset + piece < end && shared->pause_between_pieces.count() > 0 &&
                                 WaitForStop(shared->pause_between_pieces)) {
                               return false;
                             }
                             return true;
                           });
}

LoopbackHttpServer::LoopbackHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->Start();
}

LoopbackHttpServer::LoopbackHttpServer(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = true;
  std::string chain = tls.cert_chain_file;
  std::string key = tls.key_file;
  // The certificate is loaded before the key so that the two can be matched. The chain of
  // conditions stops at the first failure, which leaves the server invalid and makes Start return
  // early.
  impl_->server = std::make_unique<httplib::SSLServer>([chain, key](SSL_CTX& ctx) {
    return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(&ctx, chain.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  });
  impl_->Start();
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

bool LoopbackHttpServer::ok() const { return impl_->port > 0; }
int LoopbackHttpServer::port() const { return impl_->port; }
bool LoopbackHttpServer::tls() const { return impl_->tls; }

std::string LoopbackHttpServer::BaseUrl() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string LoopbackHttpServer::Url(std::string_view path_and_query) const {
  return BaseUrl() + std::string(path_and_query);
}

void LoopbackHttpServer::SetResponse(const std::string& path, ScriptedResponse response) {
  // A sequence of one, whose last answer repeats for every request to the path.
  SetResponses(path, {std::move(response)});
}

// The path must not include a query, since requests are matched without theirs. Setting a path
// again restarts it at the first answer.
void LoopbackHttpServer::SetResponses(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Script& script = impl_->scripts[path];
  script.sequence = std::move(responses);
  script.next = 0;
  script.handler = nullptr;
}

void LoopbackHttpServer::SetHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Script& script = impl_->scripts[path];
  script.sequence.clear();
  script.next = 0;
  script.handler = std::move(handler);
}

void LoopbackHttpServer::SetDefaultResponse(ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->default_response = std::move(response);
}

// Returns a copy, so the caller can read it while further requests arrive.
std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t LoopbackHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

// Counts all requests since the server was created, not since this call, and returns at once if
// there are already enough.
bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void LoopbackHttpServer::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Makes repeated calls harmless, such as a test's own Stop followed by the destructor's.
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  // Must come before the library's stop: shutting down joins the connection threads, and a silent
  // answer that was not woken would hold that up for as long as 60 seconds.
  impl_->cv.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->listen_thread.joinable()) impl_->listen_thread.join();
}

}  // namespace wnet_test
