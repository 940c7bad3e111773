// The face of the commuter transfer engine that the request engine and the request runner use.
//
// The engine is one per process: the first request runner creates it and starts it with
// `commuter_start`; a start that answers non-zero leaves the process without an engine, and every
// request then runs on the library's own workers. The records below are what a request hands to a
// session (`commuter_session_attr_t`) and the multi-part upload attributes it carries for one
// (`commuter_mlpupld_attr_t`).
//
// Threads: the engine's operations may be called from any thread; the sink is called on the thread
// that runs `commuter_heartbeat` (the host's main thread).
#pragma once

#include <curl/curl.h>
#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace commuter {

// Multi-part upload attributes of one upload session. Copied as a whole by the request object and
// its curl request, and handed to the session.
struct commuter_mlpupld_attr_t {
  int channel_type = 0;
  std::string file_name;
  std::string user_id;
  std::string share_id;
  std::string guid;
  std::string resume_file_tag;
  std::string form_field_name;
  std::string extra_text1;
  std::string extra_text2;
  Json::Value json;  // null by default
  int64_t value1 = 0;
  int64_t value2 = 0;
};

// Kinds of sessions.
enum commuter_session_kind : int {
  kCommuterSessionDownload = 1,       // a file download
  kCommuterSessionMultipartUpload = 2,  // a multi-part upload of one file
  kCommuterSessionOther = 9,          // any other exchange
};

// Answer of `sink_commuter_session_will_failed`.
enum commuter_session_result : int {
  kCommuterSessionRetry = 0,         // the request was prepared again; run it again
  kCommuterSessionGiveUp = 1,        // fail the session
  kCommuterSessionWaitProxyAuth = 2,  // wait for proxy credentials
};

// Proxy-authentication status passed to `sink_commuter_request_proxy_auth_changed`.
enum commuter_proxy_auth_status : int {
  kCommuterProxyAuthUnchanged = 0,  // nothing changed
  kCommuterProxyAuthCancelled = 2,  // the user cancelled the credential input
};

struct commuter_session_t;  // the engine's own session record; opaque to the request engine

// The engine's result sink; the request runner implements it. Its own operations do nothing, except
// `sink_commuter_session_will_failed`, which gives up.
class commuter_sink_t {
 public:
  virtual ~commuter_sink_t() = default;
  virtual void sink_commuter_session_will_working(commuter_session_t* /*session*/, void* /*request*/) {}
  virtual void sink_commuter_session_will_canceled(commuter_session_t* /*session*/, int /*reason*/,
                                                   void* /*request*/) {}
  virtual void sink_commuter_session_did_completed(commuter_session_t* /*session*/, int /*result*/,
                                                   void* /*request*/) {}
  virtual int sink_commuter_session_will_failed(commuter_session_t* /*session*/, int /*result*/,
                                                void* /*request*/) {
    return kCommuterSessionGiveUp;
  }
  virtual void sink_commuter_session_will_completed(commuter_session_t* /*session*/, int /*result*/,
                                                    void* /*request*/) {}
  virtual void sink_commuter_session_did_canceled(commuter_session_t* /*session*/, int /*result*/,
                                                  void* /*request*/) {}
  virtual void sink_commuter_request_header_completed(commuter_session_t* /*session*/, void* /*request*/) {}
  virtual void sink_commuter_request_proxy_auth_changed(commuter_session_t* /*session*/, int /*status*/,
                                                        void* /*request*/) {}
};

// One session as a request describes it (built by the request's commuter hand-over).
struct commuter_session_attr_t {
  int kind = kCommuterSessionOther;
  std::string url;
  std::wstring session_id;
  std::wstring local_path;
  unsigned flags = 0;
  int speed_limit = -1;
  int memory_range = 0;
  uint64_t range_start = 0;
  uint64_t range_end = 0;
  std::string key;
  curl_write_callback header_callback = nullptr;
  void* header_data = nullptr;
  curl_sockopt_callback sockopt_callback = nullptr;
  void* sockopt_data = nullptr;
  curl_write_callback write_callback = nullptr;
  void* write_data = nullptr;
  curl_xferinfo_callback progress_callback = nullptr;
  void* progress_data = nullptr;
  curl_slist* headers = nullptr;  // not owned
  commuter_mlpupld_attr_t mlpupld;
  int timeout_seconds = -1;  // -1: the engine's default of 60 seconds
};

// The process-wide engine. This build carries only its face: `commuter_start` answers -1 and the
// runner keeps no engine, so every request runs on the library's own workers.
class commuter_curlrunner {
 public:
  commuter_curlrunner() = default;
  commuter_curlrunner(const commuter_curlrunner&) = delete;
  commuter_curlrunner& operator=(const commuter_curlrunner&) = delete;
  ~commuter_curlrunner() = default;

  // 0 on success; non-zero when the engine cannot run (-1 here: no engine in this build).
  int commuter_start();
  // Stops the engine; nothing runs afterwards.
  void commuter_stop();
  // Delivers finished sessions to their sinks; on the caller's thread.
  void commuter_heartbeat();
  // 0 on success, -2 when the engine is not started, -3 for a null handle or a bad session record.
  int commuter_add_session(commuter_sink_t* sink, CURL* easy, const commuter_session_attr_t& attr,
                           const void* owner);
  // -3 for an empty id or operation 0; -2 when the engine is not started; else 0.
  int commuter_control_session(const std::wstring& request_id, int operation, int value);
  // 0; the value is kept for sessions started later.
  int commuter_set_option(int option, int value);
  // Deletes the resume file of a download (the path with ".qxfragcfg" appended); 0 or -1.
  static int commuter_remove_resume_file(const std::wstring& local_path);

  bool started() const;

 private:
  mutable std::mutex lock_;
  bool started_ = false;
  int proxy_auth_status_ = 0;
  int speed_limit_ = 0;
};

// The process-wide engine: set by the request runner once its engine has started, cleared before
// it stops the engine; null while none runs. Any thread.
commuter_curlrunner* GetProcessCommuterEngine();
void SetProcessCommuterEngine(commuter_curlrunner* engine);

}  // namespace commuter
