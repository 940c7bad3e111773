// The face of the commuter transfer engine that the request engine and the request runner use.
//
// The engine is one per process: the first request runner makes it and starts it with
// `commuter_start`; a start that answers non-zero leaves the process without an engine, and
// commuter-bound requests are then refused. Requests hand the engine their prepared easy handle
// with a session record (`commuter_session_attr_t`); the engine runs it on a libcurl multi handle
// of its own on its curl thread, hashes files on its hashing thread, and reports through the
// request's `commuter_sink_t`: "will" calls on the engine's curl thread, "did" calls and progress
// on the thread that calls `commuter_heartbeat`. Every accepted session gets exactly one did-call
// (did_completed or did_canceled), also when the engine is stopped; none comes after
// `commuter_stop` returned.
//
// Who wakes whom: entry points queue under the engine's lock and wake the curl thread; the curl
// thread wakes the owners registered with `add_delivery_waker` whenever it queued results, notes
// or data for the heartbeat, so delivery never waits for the host's idle turn.
//
// Threads: every entry point may be called from any thread. `commuter_start` and `commuter_stop`
// are made once each by the owner. The sink's operations are never called with an engine lock
// held and must expect calls for different sessions from the curl thread and a heartbeat thread at
// once. The process-wide engine is shared through std::shared_ptr so a caller on another thread
// keeps the object alive across its call; a stopped engine refuses new work with -2.
#pragma once

#include <curl/curl.h>
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veklib/sensitive_string.h"
#include "wNet/commuter/commuter_thread.h"

namespace commuter {

class commuter_curlsession;
class commuter_curlhandle;
class commuter_curlsession_dependence;
class commuter_assistentrunner;
struct commuter_progress_note;

// Multi-part upload attributes of one upload session; the request engine fills them and copies
// them as a whole.
struct commuter_mlpupld_attr_t {
  int channel_type = 0;            // 64 and 66 select the "third" endpoints
  std::wstring file_name;
  std::wstring user_jid;
  std::wstring guid;
  std::wstring share_jid;
  std::wstring resume_tag;
  std::string form_field_name;
  std::string content_type;
  int validate = 0;                // ask the server to validate part 1
  std::string ops;
  Json::Value json;                // extra members of the init body; null by default
  std::string business;
  int resume_beside_file = 0;      // the resume file sits beside the source file
};

// Kinds of sessions.
enum commuter_session_kind : int {
  kCommuterSessionDownload = 1,         // a resumable download
  kCommuterSessionMultipartUpload = 2,  // a multi-part upload of one file
  kCommuterSessionOther = 9,            // any other request
};

// Answer of `sink_commuter_session_will_failed`.
enum commuter_session_result : int {
  kCommuterSessionRetry = 0,          // the request was prepared again; run the handle again now
  kCommuterSessionGiveUp = 1,         // fail the session
  kCommuterSessionWaitProxyAuth = 2,  // park the handle until the proxy credentials change
  kCommuterSessionGiveUpToo = 9,      // fail the session (as 1)
};

// The proxy-authentication status the runner reports (`commuter_set_option` type 1) and the engine
// passes to `sink_commuter_request_proxy_auth_changed`: 2 when the credential input was cancelled
// (a handle choosing its own proxy then takes the next one), 1 otherwise (it asks the store).
enum commuter_proxy_auth_status : int {
  kCommuterProxyAuthUnchanged = 0,  // nothing to do
  kCommuterProxyAuthAskStore = 1,   // credentials may have changed
  kCommuterProxyAuthCancelled = 2,  // the user cancelled the credential input
};

// The engine's event interface; the request runner implements it. Slot order matters to nobody
// but the reader: 0 to 8 concern sessions, 9 to 13 one transfer handle of a session. Every
// operation gets the `request` pointer given to `commuter_add_session`. Its own operations do
// nothing, except `sink_commuter_session_will_failed`, which gives up.
class commuter_sink_t {
 public:
  virtual ~commuter_sink_t() = default;
  // 0: the session was accepted (on the adding thread).
  virtual void sink_commuter_session_did_added(commuter_curlsession* /*session*/, void* /*request*/) {}
  // 1: before a session's first handle starts (curl thread).
  virtual void sink_commuter_session_will_working(commuter_curlsession* /*session*/, void* /*request*/) {}
  // 2: a cancel is applied (curl thread, or the engine's stop).
  virtual void sink_commuter_session_will_canceled(commuter_curlsession* /*session*/, int /*reason*/,
                                                   void* /*request*/) {}
  // 3: a cancelled session is handed back (heartbeat thread, or the engine's stop).
  virtual void sink_commuter_session_did_canceled(commuter_curlsession* /*session*/, int /*reason*/,
                                                  void* /*request*/) {}
  // 4: a pause is applied (curl thread).
  virtual void sink_commuter_session_will_paused(commuter_curlsession* /*session*/, void* /*request*/) {}
  // 5: a transfer failed: retry now (0), fail (1 or 9) or park until the credentials change (2).
  virtual int sink_commuter_session_will_failed(commuter_curlsession* /*session*/, int /*code*/,
                                                void* /*request*/) {
    return kCommuterSessionGiveUp;
  }
  // 6: a session ends with `code` (curl thread, or the engine's stop).
  virtual void sink_commuter_session_will_completed(commuter_curlsession* /*session*/, int /*code*/,
                                                    void* /*request*/) {}
  // 7: an ended session is handed back (heartbeat thread, or the engine's stop).
  virtual void sink_commuter_session_did_completed(commuter_curlsession* /*session*/, int /*code*/,
                                                   void* /*request*/) {}
  // 8: batched progress (heartbeat thread).
  virtual void sink_commuter_session_progress_changed(commuter_curlsession* /*session*/, curl_off_t /*download_total*/,
                                                      curl_off_t /*downloaded*/, curl_off_t /*upload_total*/,
                                                      curl_off_t /*uploaded*/, void* /*request*/) {}
  // 9: a handle joined the multi handle (curl thread).
  virtual void sink_commuter_request_will_perform(commuter_curlhandle* /*handle*/, void* /*request*/) {}
  // 10: a connection socket was created (curl thread).
  virtual void sink_commuter_request_socket_opened(commuter_curlhandle* /*handle*/, curl_socket_t /*socket*/,
                                                   void* /*request*/) {}
  // 11: a download's head completed (curl thread, or heartbeat thread for memory ranges).
  virtual void sink_commuter_request_header_completed(commuter_curlhandle* /*handle*/, void* /*request*/) {}
  // 12: body bytes; the sink may replace data and length (offset -1: none).
  virtual void sink_commuter_request_body_received(commuter_curlhandle* /*handle*/, int64_t /*offset*/,
                                                   char** /*data*/, size_t* /*length*/, void* /*request*/) {}
  // 13: a parked handle is retried after a proxy-authentication status arrived (curl thread).
  virtual void sink_commuter_request_proxy_auth_changed(commuter_curlhandle* /*handle*/, int /*status*/,
                                                        void* /*request*/) {}
};

// The four callback pairs of a session (null functions are not called): each raw header line;
// a connection socket made; body data; progress numbers.
struct commuter_callbacks {
  curl_write_callback header = nullptr;
  void* header_data = nullptr;
  curl_sockopt_callback socket = nullptr;
  void* socket_data = nullptr;
  curl_write_callback write = nullptr;
  void* write_data = nullptr;
  curl_xferinfo_callback progress = nullptr;
  void* progress_data = nullptr;
};

// One session as a request describes it; the new session copies what it needs. Passed by pointer:
// an empty session id is replaced by the engine's generated one.
struct commuter_session_attr_t {
  commuter_session_attr_t() = default;
  commuter_session_attr_t(std::wstring session_id_in, int kind_in, std::wstring local_path_in, unsigned flags_in,
                          int speed_limit_in)
      : kind(kind_in),
        session_id(std::move(session_id_in)),
        local_path(std::move(local_path_in)),
        flags(flags_in),
        speed_limit(speed_limit_in) {}

  int kind = kCommuterSessionOther;
  std::string url;                 // read by upload sessions only
  std::wstring session_id;
  std::wstring local_path;         // the file to download to or upload from
  unsigned flags = 0;              // session flags (commuter_codes.h)
  int speed_limit = 0;             // the session's own limit, bytes per second; 0 none
  uint64_t range_offset = 0;       // memory-range downloads
  uint64_t range_length = 0;
  Vek::CSensitiveStringT<char> key;  // enciphers the text part of resume files; never logged
  curl_slist** headers = nullptr;  // the request's header-list pointer (upload sessions edit it)
  commuter_mlpupld_attr_t upload;
  commuter_callbacks callbacks;
  int dynamic_speed = 1;           // dynamic upload speed control allowed
};

// Figures of the engine for tests and diagnostics (read with `stats`).
struct commuter_engine_stats {
  int running_handles = 0;      // easy handles in the multi handle
  int most_running_handles = 0;  // the highest count seen since the start
  size_t pending = 0;
  size_t running = 0;
  size_t paused = 0;
  size_t parked = 0;
  size_t results_waiting = 0;
  size_t notes_waiting = 0;
  size_t dependences = 0;
};

class commuter_curlrunner : public commuter_threadrunner {
 public:
  commuter_curlrunner();
  ~commuter_curlrunner() override;

  // Makes the multi handle and starts both threads: 0, or -4 (everything made so far undone).
  [[nodiscard]] int commuter_start();
  // Stops both threads, ends every session it holds as cancelled (reason Signoff; a running one
  // first flushes and saves its resume state as a pause does, so its files keep every byte
  // written), delivers every result on the caller's thread and cleans up. Later calls do nothing.
  void commuter_stop();
  // Delivers progress notes, queued data and results on the caller's thread.
  void commuter_heartbeat();
  // 0 when the session was accepted (it will get exactly one did-call); -2 when the engine is not
  // started or already stopped; -3 for a null easy handle or a bad record.
  [[nodiscard]] int commuter_add_session(commuter_sink_t* sink, CURL* easy, commuter_session_attr_t* attr,
                                         void* request);
  // Type 1 cancel (value: the cancel reason), 2 pause, 3 resume; 0, or -3 for an empty id or type
  // 0. Applied by the curl thread at its next cycle.
  int commuter_control_session(const std::wstring& session_id, int type, int value);
  // Type 1 proxy-auth status, 2 speed setting, 3 enable, 4 slow loop; always 0.
  int commuter_set_option(int type, int value);
  // Deletes the download resume file of a local path: 0 when deleted, -1 otherwise.
  static int commuter_remove_resume_file(const std::wstring& local_path);

  // Accepts a session its caller made (the kinds commuter_add_session makes, and tests): the
  // session gets its serial number and, with an empty id, the generated one; `easy` becomes its
  // handle 0. Owns the session from the call on, also when it answers an error.
  [[nodiscard]] int add_session(commuter_curlsession* session, CURL* easy);

  // Owners (request runners) that want to hear when something waits for the heartbeat. The waker
  // runs on the curl thread (or the stopping thread) and must only post work. After
  // remove_delivery_waker returns the waker is not running and is never called again.
  void add_delivery_waker(const void* owner, std::function<void()> waker);
  void remove_delivery_waker(const void* owner);

  commuter_engine_stats stats();
  // Easy handles in the multi handle now (any thread).
  int running_handle_count() const { return running_handles_.load(); }

 protected:
  int run() override;
  void signal_extra() override;

 private:
  struct result_t {
    commuter_curlsession* session;
    int kind;  // kResultCompleted or kResultCancelled
    int code;
  };
  struct control_t {
    std::wstring session_id;
    int type;
    int value;
  };
  struct stop_entry_t {
    commuter_curlsession* session;
    bool pause;
    int value;
  };

  // Curl thread (9.102).
  void process_cycle();
  std::vector<stop_entry_t> take_controls_locked(std::vector<commuter_curlsession*>* detach,
                                                 std::vector<std::wstring>* unknown);
  void apply_stop_entry(const stop_entry_t& entry, std::vector<commuter_curlsession*>* paused);
  void retry_parked(int status);
  void check_stalls();
  void abort_everything(std::vector<commuter_curlsession*>& pending);
  void add_wanted_handles();
  void apply_speed(int value);
  void hand_back(std::vector<commuter_curlsession_dependence*>& finished, int speed);
  void start_admitted(std::vector<commuter_curlsession*>& admitted, int speed);
  commuter_curlsession* find_waiting_session(const std::wstring& id, int type, int lists);
  int check_conflicts(commuter_curlsession* session);
  [[nodiscard]] int add_handle(commuter_curlsession* session, commuter_curlhandle* handle);
  int add_more_handles(commuter_curlsession* session, int count);
  void detach_session_handles(commuter_curlsession* session, bool from_parked);
  void finish_session(commuter_curlsession* session, int code);
  // Detaches the session's handles, takes it out of the running map, finishes it and queues the
  // result {completed, code}.
  void end_running(commuter_curlsession* session, int code);
  void queue_result(commuter_curlsession* session, int kind, int code);
  void queue_dependence(commuter_curlsession* session, commuter_curlsession_dependence* dependence, int state);
  // Curl thread (9.103).
  void process_done(commuter_curlhandle* handle, CURLcode result);
  struct outcome_t {
    commuter_curlsession* ended;  // null: the session goes on
    int code;
  };
  outcome_t on_transfer_done(commuter_curlhandle* handle, CURLcode result);
  outcome_t readd_or_end(commuter_curlsession* session, commuter_curlhandle* handle, int code);
  void collect_notes();
  void publish();
  void notify_wakers();
  // Stop and heartbeat.
  void deliver_results(std::vector<result_t>& results);
  void end_for_stop(commuter_curlsession* session, std::vector<result_t>* results);
  void update_counts();

  std::mutex lock_;  // guards everything below marked (lock)
  CURLM* multi_ = nullptr;
  int max_running_ = 0;
  unsigned serial_ = 0;                       // (lock)
  std::atomic<int> running_handles_{0};        // written by the curl thread
  std::atomic<int> most_running_handles_{0};
  std::unique_ptr<commuter_assistentrunner> assistant_;
  bool started_ = false;                      // (lock)
  bool accepting_ = false;                    // (lock)
  bool resort_needed_ = false;                // (lock)
  std::vector<commuter_curlsession*> pending_;  // (lock)
  std::vector<result_t> results_;             // (lock)
  std::map<std::wstring, commuter_progress_note*> notes_;  // (lock)
  std::vector<control_t> controls_;           // (lock)
  int proxy_auth_status_ = 0;                 // (lock)
  bool speed_changed_ = false;                // (lock)
  bool enable_changed_ = false;               // (lock)
  int speed_ = 0;                             // (lock)
  int enable_ = 1;                            // (lock)
  std::atomic<int> slow_loop_{0};
  // Curl thread only (and the stop after both threads ended).
  std::map<std::wstring, commuter_curlsession*> running_;
  std::map<std::wstring, commuter_curlsession_dependence*> dependences_;
  std::vector<commuter_curlsession*> paused_;
  std::vector<commuter_curlhandle*> parked_;
  std::vector<result_t> cycle_results_;
  std::vector<commuter_curlsession_dependence*> cycle_dependences_;
  commuter_progress_note* cycle_notes_ = nullptr;
  int quick_waits_ = 0;
  // Sizes of the curl thread's lists, for stats.
  std::atomic<size_t> running_count_{0};
  std::atomic<size_t> paused_count_{0};
  std::atomic<size_t> parked_count_{0};
  std::atomic<size_t> dependence_count_{0};
  // One delivery at a time: heartbeats from several owners and the stop.
  std::mutex delivery_mu_;
  std::mutex wakers_mu_;
  std::vector<std::pair<const void*, std::function<void()>>> wakers_;
};

// The process-wide engine, null while none runs. Any thread.
std::shared_ptr<commuter_curlrunner> GetProcessCommuterEngine();
void SetProcessCommuterEngine(std::shared_ptr<commuter_curlrunner> engine);
// Held by whoever makes, starts, stops or replaces the process-wide engine, so two runners never
// do it at once (a stop that runs on one thread finishes before another runner looks).
std::mutex& ProcessCommuterEngineLifecycle();

}  // namespace commuter
