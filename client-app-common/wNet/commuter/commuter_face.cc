/*
 * Answers the engine's interface without running any transfer. Starting logs a line and returns
 * -1, a session is refused with -3 for bad arguments and -2 otherwise, and the heartbeat delivers
 * nothing. Options are only stored under the lock, while deleting a resume file really touches the
 * disk.
 */
#include "wNet/commuter/commuter_face.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "ambit/log.h"
#include "veklib/utf8.h"

namespace commuter {

namespace {

// The engine that `commuter_start` brought up for this process, if any.
std::atomic<commuter_curlrunner*> g_process_engine{nullptr};

}  // namespace

commuter_curlrunner* GetProcessCommuterEngine() { return g_process_engine.load(std::memory_order_acquire); }

void SetProcessCommuterEngine(commuter_curlrunner* engine) {
  // The release store pairs with the acquire load above, so a thread that sees the pointer also
  // sees the engine as it was built. The pointer does not own the engine.
  g_process_engine.store(engine, std::memory_order_release);
}

int commuter_curlrunner::commuter_start() {
  WLOG(3, "cMt7Qa0ZrX2", << "commuter engine not available in this build; requests use the own workers");
  return -1;
}

void commuter_curlrunner::commuter_stop() {
  std::lock_guard<std::mutex> guard(lock_);
  started_ = false;
}

void commuter_curlrunner::commuter_heartbeat() {}

int commuter_curlrunner::commuter_add_session(commuter_sink_t* /*sink*/, CURL* easy,
                                              const commuter_session_attr_t& attr, const void* /*owner*/) {
  if (easy == nullptr) return -3;
  if (attr.kind == kCommuterSessionOther && attr.session_id.empty()) return -3;
  if (!attr.local_path.empty() && (attr.local_path.back() == L'/' || attr.local_path.back() == L'\\')) return -3;
  std::lock_guard<std::mutex> guard(lock_);
  if (!started_) return -2;
  return -2;
}

int commuter_curlrunner::commuter_control_session(const std::wstring& request_id, int operation, int /*value*/) {
  // Arguments are checked before the state, so an empty id gives -3 whether or not the engine is
  // started.
  if (request_id.empty() || operation == 0) return -3;
  std::lock_guard<std::mutex> guard(lock_);
  return started_ ? 0 : -2;
}

int commuter_curlrunner::commuter_set_option(int option, int value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (option == 1) proxy_auth_status_ = value;
  if (option == 2) speed_limit_ = value;
  return 0;
}

int commuter_curlrunner::commuter_remove_resume_file(const std::wstring& local_path) {
  if (local_path.empty()) return -1;
  const std::string path = Vek::WideToUtf8(local_path) + ".qxfragcfg";
  // A missing file also makes std::remove fail, so -1 does not mean that a resume file is still
  // there.
  return std::remove(path.c_str()) == 0 ? 0 : -1;
}

bool commuter_curlrunner::started() const {
  std::lock_guard<std::mutex> guard(lock_);
  return started_;
}

}  // namespace commuter
