// `commuter::commuter_curlhandle`: one libcurl easy handle inside a commuter session. Its address
// is the easy handle's CURLOPT_PRIVATE; it installs the engine's libcurl callbacks (for sessions of
// kinds other than 9) and passes them to its session's virtual operations, reads the response head
// line by line into the session's record for its index, buffers body data in 128 KiB blocks when
// its flags ask for it, and carries the handle's own proxy choice.
//
// One easy handle belongs either to the request that handed it in (never cleaned up here: it
// leaves with its private pointer and the engine's callbacks cleared) or to the engine (flag
// kHandleEngineEasy: reset and pooled, or cleaned up, with the transfer handle).
//
// Threads: the curl thread only (the engine's stop after its threads ended). Body buffers come
// from the engine context's pool.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wNet/commuter/commuter_codes.h"

namespace commuter {

class commuter_curlsession;
class commuter_response_head;

class commuter_curlhandle {
 public:
  static constexpr int kNoRange = 0x7fff;

  explicit commuter_curlhandle(CURL* easy);
  ~commuter_curlhandle();
  commuter_curlhandle(const commuter_curlhandle&) = delete;
  commuter_curlhandle& operator=(const commuter_curlhandle&) = delete;

  // Gives the handle its session, index, flags and head record (attach), or takes them (null).
  void bind(commuter_curlsession* session, int index, unsigned flags, commuter_response_head* head);
  // The easy handle leaves the engine: private pointer and installed callbacks cleared (a
  // request's handle), the body buffer back to the pool.
  void release_easy();

  // Joined (true) or left (false) the multi handle; joining starts the per-transfer state afresh.
  void mark_added(bool added);
  // 1 GET, 2 POST, 3 HEAD, 4 PUT, 5 DELETE, 9 the request's own method.
  void set_method(int kind);
  // Method GET only: the range [offset, offset + length - 1], none for length 0.
  void set_range(int range_index, int64_t offset, int64_t length);
  // The engine's callbacks (sessions of kinds other than 9), the speed and the proxy choice.
  void install_callbacks(int speed);
  // 0 unlimited; -1 and -2 mean 64 KiB/s. Nothing for sessions exempt from speed limits.
  void set_speed(int speed);
  // Replaces the header of the line's name in `list` (case-insensitive), sets the list on the easy
  // handle and keeps a private copy to set again. Answers the list's new head.
  curl_slist* replace_header(curl_slist* list, const char* line);
  bool reapply_url();
  bool reapply_headers();
  // Passes buffered body bytes to the session: 0, or the session's failure.
  int flush(bool save);

  // Proxy choice: the engine chooses no proxy in this build: a handle goes direct, and no failure
  // is retried with other proxy settings (auth_retry answers kDecisionFail).
  void apply_proxy();
  int auth_retry(int code);

  CURL* easy() const { return easy_; }
  commuter_curlsession* session() const { return session_; }
  int index() const { return index_; }
  int range_index() const { return range_index_; }
  unsigned flags() const { return flags_; }
  commuter_response_head* head() const { return head_; }
  bool added() const { return added_; }
  int method() const { return method_; }
  // Read and cleared.
  int take_abort_state() {
    const int state = abort_state_;
    abort_state_ = kAbortNone;
    return state;
  }
  void set_abort_state(int state) { abort_state_ = state; }
  int abort_state() const { return abort_state_; }
  int64_t last_activity() const { return last_activity_; }
  curl_socket_t socket() const { return socket_; }
  const std::string& url() const { return url_; }
  void set_url(const std::string& url);
  size_t buffered() const { return buffered_; }
  bool proxy_found() const { return proxy_result_ != 0; }

 private:
  static int socket_cb(void* data, curl_socket_t socket, curlsocktype purpose);
  static size_t header_cb(char* data, size_t size, size_t count, void* handle);
  static size_t write_cb(char* data, size_t size, size_t count, void* handle);
  static size_t read_cb(char* buffer, size_t size, size_t count, void* handle);
  static int seek_cb(void* handle, curl_off_t offset, int origin);
  static int progress_cb(void* handle, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                         curl_off_t uploaded);
  size_t on_write(char* data, size_t length);
  // Passes a full or flushed buffer to the session; false when it refused.
  bool pass_buffer(size_t count, bool save, int* code);
  void touch();

  CURL* easy_;
  int method_ = kMethodGet;
  commuter_curlsession* session_ = nullptr;
  int index_ = 0;
  int range_index_ = kNoRange;
  unsigned flags_ = 0;
  commuter_response_head* head_ = nullptr;
  int abort_state_ = kAbortNone;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  char* buffer_ = nullptr;
  size_t buffered_ = 0;
  bool added_ = false;
  bool callbacks_installed_ = false;
  int64_t last_activity_ = 0;
  std::string url_;
  curl_slist* header_copy_ = nullptr;
  curl_off_t highest_upload_ = 0;
  curl_off_t highest_download_ = 0;
  int proxy_result_ = 0;  // the proxy lookup's answer: 0 go direct
};

// Seconds of the platform's wall clock (the engine's activity and stall times).
int64_t commuter_now_seconds();

}  // namespace commuter
