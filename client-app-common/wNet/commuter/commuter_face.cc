#include "wNet/commuter/commuter_face.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "ambit/log.h"

namespace commuter {

namespace {

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    const auto c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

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
  const std::string path = ToUtf8(local_path) + ".qxfragcfg";
  return std::remove(path.c_str()) == 0 ? 0 : -1;
}

bool commuter_curlrunner::started() const {
  std::lock_guard<std::mutex> guard(lock_);
  return started_;
}

}  // namespace commuter
