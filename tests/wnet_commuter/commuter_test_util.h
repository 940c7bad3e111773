// Shared pieces of the commuter engine tests: a sink that records every call with its thread, an
// engine harness that delivers on the test's thread when the engine asks for it (never on an idle
// timer), easy handles owned by the test, and a probe session whose behaviour a test chooses.
#pragma once

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "test_folder.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_context.h"
#include "wNet/commuter/commuter_dependence.h"
#include "wNet/commuter/commuter_face.h"
#include "wNet/commuter/commuter_handle.h"
#include "wNet/commuter/commuter_response_head.h"
#include "wNet/commuter/commuter_session.h"

namespace commuter_test {

using namespace std::chrono_literals;

// Bytes of a seeded sequence, so a shifted, repeated or foreign piece of a file shows.
inline std::string Pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 23);
  }
  return out;
}

// Bytes written into the file at `path` so far (0 when missing): its stretches that hold data,
// whether on disk or still in the page cache. Neither its size (a second fragment writes further
// on) nor its allocated blocks (the engine reserves the whole size at once) tell this.
inline int64_t BytesWrittenInto(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t total = 0;
  for (off_t at = 0;;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // ENXIO: no data after `at`
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole <= data) break;
    total += hole - data;
    at = hole;
  }
  ::close(fd);
  return total;
}

// Waits (without any heartbeat) until `done`; false when `timeout` passed first.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The number of threads of this process whose name starts with `prefix` (all for "").
inline int ThreadsNamed(const std::string& prefix) {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind(prefix, 0) == 0) ++count;
    }
    ::closedir(dir);
  }
  return count;
}

// One transfer's easy handle, owned by the test; its body lands here on the request's own
// callbacks (kind 9) or the session's write callback (other kinds).
struct Transfer {
  explicit Transfer(const std::string& url) : easy(curl_easy_init()) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::Write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  }
  ~Transfer() { curl_easy_cleanup(easy); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static size_t Write(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::lock_guard<std::mutex> guard(transfer->mu);
    transfer->body.append(data, size * count);
    return size * count;
  }
  std::string Body() {
    std::lock_guard<std::mutex> guard(mu);
    return body;
  }

  CURL* easy;
  std::mutex mu;
  std::string body;
};

struct SinkCall {
  std::string op;
  void* request;
  int value;
  std::thread::id thread;
};

// Records every sink call. will_failed answers what `failed_answer` says (default: fail).
class RecordingSink : public commuter::commuter_sink_t {
 public:
  void sink_commuter_session_did_added(commuter::commuter_curlsession*, void* r) override { Add("did_added", r, 0); }
  void sink_commuter_session_will_working(commuter::commuter_curlsession*, void* r) override {
    Add("will_working", r, 0);
    if (on_will_working) on_will_working(r);
  }
  void sink_commuter_session_will_canceled(commuter::commuter_curlsession*, int reason, void* r) override {
    Add("will_canceled", r, reason);
  }
  void sink_commuter_session_did_canceled(commuter::commuter_curlsession*, int reason, void* r) override {
    Add("did_canceled", r, reason);
  }
  void sink_commuter_session_will_paused(commuter::commuter_curlsession*, void* r) override { Add("will_paused", r, 0); }
  int sink_commuter_session_will_failed(commuter::commuter_curlsession*, int code, void* r) override {
    Add("will_failed", r, code);
    return failed_answer ? failed_answer(r, code) : commuter::kDecisionFail;
  }
  void sink_commuter_session_will_completed(commuter::commuter_curlsession*, int code, void* r) override {
    Add("will_completed", r, code);
  }
  void sink_commuter_session_did_completed(commuter::commuter_curlsession*, int code, void* r) override {
    Add("did_completed", r, code);
  }
  void sink_commuter_session_progress_changed(commuter::commuter_curlsession*, curl_off_t, curl_off_t downloaded,
                                              curl_off_t, curl_off_t, void* r) override {
    Add("progress", r, static_cast<int>(downloaded));
  }
  void sink_commuter_request_will_perform(commuter::commuter_curlhandle*, void* r) override { Add("will_perform", r, 0); }
  void sink_commuter_request_proxy_auth_changed(commuter::commuter_curlhandle*, int status, void* r) override {
    Add("proxy_auth_changed", r, status);
  }

  int Count(const std::string& op, void* request) const {
    std::lock_guard<std::mutex> guard(mu_);
    int n = 0;
    for (const SinkCall& call : calls_) n += call.op == op && call.request == request ? 1 : 0;
    return n;
  }
  int DidCalls(void* request) const { return Count("did_completed", request) + Count("did_canceled", request); }
  // The value of the last call of `op` for the request; -999 when none.
  int Value(const std::string& op, void* request) const {
    std::lock_guard<std::mutex> guard(mu_);
    int value = -999;
    for (const SinkCall& call : calls_) {
      if (call.op == op && call.request == request) value = call.value;
    }
    return value;
  }
  // The ops for the request, in order (did_added and will_perform left out).
  std::vector<std::string> Ops(void* request) const {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<std::string> ops;
    for (const SinkCall& call : calls_) {
      if (call.request == request && call.op != "did_added" && call.op != "will_perform" && call.op != "progress") {
        ops.push_back(call.op);
      }
    }
    return ops;
  }
  std::vector<SinkCall> Calls() const {
    std::lock_guard<std::mutex> guard(mu_);
    return calls_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> guard(mu_);
    return calls_.size();
  }

  std::function<int(void* request, int code)> failed_answer;
  std::function<void(void* request)> on_will_working;

 private:
  void Add(const char* op, void* request, int value) {
    std::lock_guard<std::mutex> guard(mu_);
    calls_.push_back({op, request, value, std::this_thread::get_id()});
  }
  mutable std::mutex mu_;
  std::vector<SinkCall> calls_;
};

// The engine of one test, with its own resume folder; delivery on the test's thread whenever the
// engine asks for it.
class EngineHarness {
 public:
  EngineHarness() {
    platform::settings::Set("paths.special5", folder.path());
    engine = std::make_shared<commuter::commuter_curlrunner>();
    engine->add_delivery_waker(this, [this]() {
      std::lock_guard<std::mutex> guard(mu_);
      asked_ = true;
      cv_.notify_all();
    });
  }
  ~EngineHarness() {
    engine->commuter_stop();
    engine->remove_delivery_waker(this);
    engine.reset();
    transfers_.clear();
    platform::settings::Set("paths.special5", Json::Value());
  }

  void Start() { ASSERT_EQ(engine->commuter_start(), 0); }
  Transfer* NewTransfer(const std::string& url) {
    transfers_.push_back(std::make_unique<Transfer>(url));
    return transfers_.back().get();
  }
  // A plain (kind 9) session for the transfer, with the transfer as its request.
  int AddPlain(Transfer* transfer, const std::wstring& id, unsigned flags = commuter::kSessionNoSpeedLimit) {
    commuter::commuter_session_attr_t attr(id, commuter::kKindPlain, L"", flags, 0);
    return engine->commuter_add_session(&sink, transfer->easy, &attr, transfer);
  }
  // Heartbeats on this thread each time the engine asks (and at most every 100 ms) until `done`;
  // false when `timeout` passed first.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      engine->commuter_heartbeat();
      ++heartbeats;
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, 100ms, [this]() { return asked_; });
      asked_ = false;
    }
  }
  // Heartbeats until every transfer had its did-call.
  bool PumpUntilHandedBack(const std::vector<Transfer*>& transfers, std::chrono::milliseconds timeout = 20s) {
    return Pump(
        [&] {
          for (Transfer* t : transfers) {
            if (sink.DidCalls(t) != 1) return false;
          }
          return true;
        },
        timeout);
  }
  // Nothing is left in the engine: no handle in the multi handle, no session in any list.
  void ExpectIdle() {
    const commuter::commuter_engine_stats s = engine->stats();
    EXPECT_EQ(s.running_handles, 0);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(s.running, 0u);
    EXPECT_EQ(s.paused, 0u);
    EXPECT_EQ(s.parked, 0u);
    EXPECT_EQ(s.results_waiting, 0u);
  }

  wnet_test::TestFolder folder;
  RecordingSink sink;
  std::shared_ptr<commuter::commuter_curlrunner> engine;
  int heartbeats = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

// A dependence that waits for its gate (or the thread's stop) and counts its runs.
class GatedDependence : public commuter::commuter_curlsession_dependence {
 public:
  GatedDependence(std::wstring id, std::atomic<bool>* gate, std::atomic<int>* runs, std::thread::id* ran_on)
      : commuter_curlsession_dependence(std::move(id)), gate_(gate), runs_(runs), ran_on_(ran_on) {}
  void run(const std::atomic<int>* running) override {
    while (gate_ != nullptr && !gate_->load() && running->load() != 0 && !is_cancelled()) {
      std::this_thread::sleep_for(1ms);
    }
    *ran_on_ = std::this_thread::get_id();
    runs_->fetch_add(1);
  }

 private:
  std::atomic<bool>* gate_;
  std::atomic<int>* runs_;
  std::thread::id* ran_on_;
};

// What a probe session does; set before it is added, read after its did-call (or through the
// atomics while it runs).
struct ProbeScript {
  // on_headers_complete: set this abort state and refuse the head (0: accept).
  int abort_state_on_head = commuter::kAbortNone;
  // Abort once only (the retried transfer passes).
  bool abort_once = true;
  // is_stalled after this many seconds without activity (0: never).
  int stall_after = 0;
  // Open a second connection to this URL once the first is running.
  std::string second_url;
  // prepare hands out a dependence; the dependence waits for `gate` when given.
  bool dependence = false;
  std::atomic<bool>* gate = nullptr;

  // Observed.
  std::atomic<int> finished_code{-999};
  std::atomic<int> saves{0};
  std::atomic<int> heads{0};
  std::atomic<int> applied{0};
  std::atomic<int> dependence_runs{0};
  std::thread::id dependence_thread;
  std::atomic<int> start_speed{-999};
  std::atomic<int> current_speed{-999};
  std::atomic<int64_t> body_bytes{0};
  std::atomic<int> buffer_overdraft{0};  // buffers lent beyond handles running, seen on the curl thread
  std::atomic<int> low_priority_start_load{-1};
  std::atomic<bool> stall_armed{false};
};

class ProbeSession : public commuter::commuter_curlsession {
 public:
  ProbeSession(const commuter::commuter_session_attr_t& attr, void* request, commuter::commuter_sink_t* sink,
               ProbeScript* script, commuter::commuter_curlrunner* engine)
      : commuter_curlsession(0, sink, attr, request), script_(script), engine_(engine) {}

  commuter::commuter_prepared prepare() override {
    if (!script_->dependence) return {};
    return {new GatedDependence(session_id(), script_->gate, &script_->dependence_runs, &script_->dependence_thread), 0};
  }
  int apply_dependence(commuter::commuter_curlsession_dependence* /*dependence*/) override {
    script_->applied.fetch_add(1);
    return 0;
  }
  commuter::commuter_started start_handle(commuter::commuter_curlhandle* handle, int speed) override {
    script_->start_speed.store(speed);
    return commuter_curlsession::start_handle(handle, speed);
  }
  int save_resume_state() override {
    script_->saves.fetch_add(1);
    return 0;
  }
  void finished(int code) override { script_->finished_code.store(code); }
  bool is_stalled(int64_t now) override {
    script_->current_speed.store(current_speed());
    const int out = static_cast<int>(commuter::commuter_context::instance().snapshot().buffers_out);
    const int over = out - engine_->running_handle_count();
    if (over > script_->buffer_overdraft.load()) script_->buffer_overdraft.store(over);
    return script_->stall_after > 0 && script_->stall_armed.load() && now >= last_activity() + script_->stall_after;
  }
  int wanted_handles(int /*running*/, int /*maximum*/) override {
    if (script_->second_url.empty() || handle(1) != nullptr || opened_second_) return 0;
    opened_second_ = true;
    CURL* easy = curl_easy_duphandle(handle(0)->easy());
    if (easy == nullptr) return 0;
    curl_easy_setopt(easy, CURLOPT_URL, script_->second_url.c_str());
    auto* second = new commuter::commuter_curlhandle(easy);
    attach(second, 1, commuter::kHandleEngineEasy | commuter::kHandleDeleteOnDetach);
    second->install_callbacks(current_speed());
    return 1;
  }
  int on_headers_complete(commuter::commuter_curlhandle* handle) override {
    script_->heads.fetch_add(1);
    script_->stall_armed.store(true);
    if (script_->abort_state_on_head != commuter::kAbortNone && !(script_->abort_once && aborted_)) {
      aborted_ = true;
      handle->set_abort_state(script_->abort_state_on_head);
      return 1;
    }
    return 0;
  }
  int on_body(commuter::commuter_curlhandle* handle, char* data, size_t length, bool save) override {
    script_->body_bytes.fetch_add(static_cast<int64_t>(length));
    return commuter_curlsession::on_body(handle, data, length, save);
  }

 private:
  ProbeScript* script_;
  commuter::commuter_curlrunner* engine_;
  bool opened_second_ = false;
  bool aborted_ = false;
};

// Adds a probe session of `kind` for the transfer.
inline int AddProbe(EngineHarness& h, Transfer* transfer, const std::wstring& id, ProbeScript* script,
                    int kind = 4, unsigned flags = 0, int speed_limit = 0) {
  commuter::commuter_session_attr_t attr(id, kind, L"", flags, speed_limit);
  attr.callbacks.write = &Transfer::Write;
  attr.callbacks.write_data = transfer;
  return h.engine->add_session(new ProbeSession(attr, transfer, &h.sink, script, h.engine.get()), transfer->easy);
}

}  // namespace commuter_test
