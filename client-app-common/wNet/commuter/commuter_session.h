// `commuter::commuter_curlsession`: one transfer the commuter engine runs, over up to two libcurl
// easy handles (connections), and the class of plain (kind 9) sessions. A plain session runs the
// request's own prepared easy handle on the engine's multi handle and keeps the request's own
// callbacks; other kinds get the engine's callbacks, which reach the virtual operations below
// through the transfer handle. Download and upload sessions derive from it and override them.
//
// The engine never makes an easy handle for a session: a session runs on the request's own handle
// (handle 0, kept as the spare while detached, so a paused session restarts on it) and on
// duplicates of it that derived sessions make (handle flags kHandleEngineEasy |
// kHandleDeleteOnDetach). A handle leaves the session with the request's easy handle released:
// its private pointer and the engine's callbacks cleared, so the request may run it again
// elsewhere. The request's easy handle is never cleaned up here.
//
// Life: made by commuter_add_session, admitted, prepared and started by the curl thread, driven
// through libcurl's callbacks, ended by `finish`, deleted by the heartbeat after its did-call (or by
// the engine's stop).
//
// Threads: the curl thread calls everything, except the destructor (heartbeat thread or stop,
// after the session left every engine list) and `failure_mark`/`resumed_mark`, which the sink reads
// on the heartbeat thread after the session ended.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "veklib/sensitive_string.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_face.h"

namespace commuter {

class commuter_curlhandle;
class commuter_response_head;
class commuter_curlsession_dependence;
struct commuter_progress_note;

// {dependence, code} of prepare and prepare_after_response: the dependence (owned by the caller
// from then on) or none.
struct commuter_prepared {
  commuter_curlsession_dependence* dependence = nullptr;
  int code = 0;
};

// {handle, code} of start and start_handle.
struct commuter_started {
  commuter_curlhandle* handle = nullptr;
  int code = 0;
};

// {action, code} of on_success.
struct commuter_success {
  int action = kActionHandleDone;
  int code = 0;
};

class commuter_curlsession {
 public:
  commuter_curlsession(unsigned serial, commuter_sink_t* sink, const commuter_session_attr_t& attr, void* request);
  virtual ~commuter_curlsession();
  commuter_curlsession(const commuter_curlsession&) = delete;
  commuter_curlsession& operator=(const commuter_curlsession&) = delete;

  // ---- Virtual operations (base behaviour in the comments) ----
  // A handle leaves the session: nothing.
  virtual void handle_detached(commuter_curlhandle* handle, int index, int range_index);
  // Before the start: {none, 0}.
  virtual commuter_prepared prepare();
  // After a response asked for a dependence: {none, 0}.
  virtual commuter_prepared prepare_after_response();
  // Installs the handle's callbacks and speed and sets the method by kind: {handle, 0}.
  virtual commuter_started start_handle(commuter_curlhandle* handle, int speed);
  // 0.
  virtual int save_resume_state();
  // The session ended with `code`: nothing.
  virtual void finished(int code);
  // `now` in seconds of the platform's wall clock: false.
  virtual bool is_stalled(int64_t now);
  // Another running session of the same class and kind: 0 (no conflict).
  virtual int conflict_with(const commuter_curlsession& other);
  // Connections to add under this load: 0.
  virtual int wanted_handles(int running, int maximum);
  virtual bool can_restart();
  virtual bool restart_handle(commuter_curlhandle* handle);
  // A connection socket was made: tells the sink, then the socket callback; its answer (0 without).
  virtual int on_socket(commuter_curlhandle* handle, curl_socket_t socket, curlsocktype purpose);
  // A raw header line: to the header callback.
  virtual void on_header_line(commuter_curlhandle* handle, const char* data, size_t length);
  // The head is complete: 0 (non-zero aborts the transfer).
  virtual int on_headers_complete(commuter_curlhandle* handle);
  // Body bytes: to the sink, then the write callback; 0. `save`: the session may save its resume
  // state after using the data.
  virtual int on_body(commuter_curlhandle* handle, char* data, size_t length, bool save);
  // Request body wanted: 0 bytes.
  virtual size_t on_read(commuter_curlhandle* handle, char* buffer, size_t length);
  // Progress: to the progress callback, or batched into the session's note.
  virtual void on_progress(commuter_curlhandle* handle, curl_off_t download_total, curl_off_t downloaded,
                           curl_off_t upload_total, curl_off_t uploaded);
  // CURL_SEEKFUNC_CANTSEEK.
  virtual int on_seek(commuter_curlhandle* handle, curl_off_t offset, int origin);
  // The status when the abort state is 0; 0 (retry) for state 1; else -1.
  virtual int on_error(commuter_curlhandle* handle, int abort_state, int status);
  // A 2xx end of a handle: {9, 0} (the handle is finished).
  virtual commuter_success on_success(commuter_curlhandle* handle, int running, int maximum);
  // A dependence came back: 0.
  virtual int apply_dependence(commuter_curlsession_dependence* dependence);

  // ---- Non-virtual operations ----
  commuter_curlhandle* handle(int index) const;
  commuter_response_head* head(int index) const;
  bool attach(commuter_curlhandle* handle, int index, unsigned extra_flags);
  bool detach(int index);
  bool detach_if_mine(commuter_curlhandle* handle);
  // True when `handle` is not index 0 and the session still has a handle 0 (a null handle: whether
  // a handle 0 exists).
  bool is_second_connection(const commuter_curlhandle* handle) const;
  bool has_handles() const;
  commuter_started start(int speed);
  // Detaches both handles, then finished(code).
  void finish(int code);
  // The text part of a resume file: enciphered or deciphered with the session's key and
  // `associated` bound to it. 0, or -2 (no key, empty input, no crypto utility, refused).
  int cipher_resume_text(std::string_view input, std::string_view associated, std::string& output,
                         bool encipher) const;
  // Takes the session's progress note (the curl thread merges it); null when none changed.
  commuter_progress_note* take_changed_note();

  // ---- Fields the engine and the sink read ----
  int class_code() const { return class_code_; }
  unsigned serial() const { return serial_; }
  commuter_sink_t* sink() const { return sink_; }
  int kind() const { return kind_; }
  const std::wstring& session_id() const { return session_id_; }
  // The session id as the engine context keys it (UTF-8).
  const std::string& narrow_id() const { return narrow_id_; }
  unsigned flags() const { return flags_; }
  void* request() const { return request_; }
  int failure_mark() const { return failure_mark_; }
  int resumed_mark() const { return resumed_mark_; }
  int phase() const { return phase_; }
  int dependence_state() const { return dependence_state_; }
  void set_dependence_state(int state) { dependence_state_ = state; }
  int current_speed() const { return current_speed_; }
  void set_current_speed(int speed) { current_speed_ = speed; }
  int own_speed_limit() const { return own_speed_limit_; }
  int last_handle_index() const { return last_handle_index_; }
  void set_last_handle_index(int index) { last_handle_index_ = index; }
  int64_t last_activity() const { return last_activity_; }
  void touch(int64_t seconds) {
    if (seconds > last_activity_) last_activity_ = seconds;
  }
  long proxy_connect_status() const { return proxy_connect_status_; }
  void set_proxy_connect_status(long status) { proxy_connect_status_ = status; }
  const commuter_callbacks& callbacks() const { return callbacks_; }
  curl_slist** header_list() const { return header_list_; }
  const std::wstring& local_path() const { return local_path_; }

 protected:
  friend class commuter_curlrunner;

  int class_code_ = kClassPlain;
  unsigned serial_;
  commuter_sink_t* sink_;
  int kind_;
  std::wstring session_id_;
  std::string narrow_id_;
  unsigned flags_;
  void* request_;
  int failure_mark_ = 0;
  int phase_ = 0;
  uint16_t error_recoveries_ = 0;
  curl_slist** header_list_;
  std::wstring local_path_;
  std::array<commuter_curlhandle*, kEngineHandleMax> handles_{};
  std::array<std::unique_ptr<commuter_response_head>, kEngineHandleMax> heads_;
  int last_handle_index_ = 0;
  int dependence_state_ = kDependenceNone;
  commuter_curlhandle* spare_ = nullptr;
  int64_t last_activity_ = 0;
  commuter_progress_note* note_ = nullptr;
  commuter_callbacks callbacks_;
  int current_speed_ = 0;
  int own_speed_limit_;
  long proxy_connect_status_ = 0;
  Vek::CSensitiveStringT<char> key_;
  int resumed_mark_ = 0;

 private:
  // The engine gives an added session its serial number and, when it has none, its id.
  void assign(unsigned serial, const std::wstring& generated_id);
};

}  // namespace commuter
