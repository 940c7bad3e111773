// `commuter::commuter_curlhandle`: one libcurl easy handle inside a commuter session. Its address
// is the easy handle's CURLOPT_PRIVATE; it installs the engine's libcurl callbacks (for sessions of
// kinds other than 9) and passes them to its session's virtual operations, reads the response head
// line by line into the session's record for its index, buffers a memory range's body in 128 KiB
// blocks (a download's handles read 128 KiB at a time; a file download writes what libcurl hands
// over), and carries the handle's own proxy choice.
//
// One easy handle belongs either to the request that handed it in (never cleaned up here: it
// leaves with its private pointer and the engine's callbacks cleared) or to the engine (flag
// kHandleEngineEasy: reset and pooled, or cleaned up, with the transfer handle).
//
// Threads: the curl thread only (the engine's stop after its threads ended). Body buffers come
// from the engine context's pool.
#pragma once

#include <curl/curl.h>

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_proxy.h"
#include "wNet/commuter/commuter_speed.h"

namespace commuter {

class commuter_curlsession;
class commuter_response_head;
struct commuter_mlpupld_attr_t;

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
  // A speed sample at the transfer's `position` (commuter_speed.h): KiB/s, 0 when none was taken.
  // A recorded sample also goes into the session's statistics.
  uint64_t sample(uint64_t position);
  const commuter_speed_stats& speed_stats() const { return speed_stats_; }

  // ---- Requests of an upload (commuter_upload_requests.cc) ----
  // Each builder sets the URL (remembered for a resend), its own method, body and headers; 0, -1
  // when the form could not be built, -2 for missing or bad inputs (nothing is changed then).
  // Header lists given are copied: the easy handle only ever points at the handle's own copy.
  // Form contents stream from the session's on_read.
  // The single form POST of the whole file (`size` bytes) to the URL the easy handle has. With a
  // digest "Vorl-File-Size" and "Vorl-File-SHA256" are set in `*headers` (each once).
  [[nodiscard]] int set_form_upload(int64_t size, const std::string& digest, const commuter_mlpupld_attr_t& attr,
                                    curl_slist** headers);
  // POST of the init request's JSON body (the attributes' JSON value with the protocol's members).
  [[nodiscard]] int set_init_request(const std::string& url, int64_t size, const std::string& digest,
                                     const commuter_mlpupld_attr_t& attr, const curl_slist* headers);
  // PUT of one part (`part_index` from 0): its bytes [offset, offset + part_size) of the file.
  [[nodiscard]] int set_part_request(const std::string& url, int64_t file_size, int part_index, int64_t part_size,
                                     int64_t part_offset, const std::string& path, const std::string& metadata,
                                     const commuter_mlpupld_attr_t& attr, const curl_slist* headers);
  // POST of {"metadata": ..., "etags": {...}}.
  [[nodiscard]] int set_complete_request(const std::string& url, const std::string& metadata, const Json::Value& etags,
                                         const curl_slist* headers);
  // POST without a body (the "third" complete request).
  [[nodiscard]] int set_third_complete_request(const std::string& url, const curl_slist* headers);

  // Proxy choice (commuter_proxy.h, defined in commuter_proxy.cc). Sets the easy handle's proxy
  // from the state (a direct connection when none is to be used), asking the provider first while
  // its answer is not final.
  void apply_proxy();
  // Takes the first list entry as the proxy in use; false (direct) for an empty list.
  bool next_proxy();
  // A failed transfer (a libcurl result or an unrecovered HTTP status): 0 retry now, 1 no retry,
  // 2 park until the proxy credentials change.
  int auth_retry(int code);
  // A 3xx head: true when the handle was switched to the location through another proxy route.
  bool check_redirect();
  // A parked handle is retried after a proxy-authentication status: status 2 takes the next
  // proxy, status 1 asks the credential store (the handle's state), then the proxy is applied.
  void retry_proxy(int status);
  const commuter_proxy_state& proxy_state() const { return proxy_; }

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
  bool proxy_found() const { return proxy_.result != 0; }

 private:
  static int socket_cb(void* data, curl_socket_t socket, curlsocktype purpose);
  static size_t header_cb(char* data, size_t size, size_t count, void* handle);
  static size_t write_cb(char* data, size_t size, size_t count, void* handle);
  static size_t read_cb(char* buffer, size_t size, size_t count, void* handle);
  static int seek_cb(void* handle, curl_off_t offset, int origin);
  static int progress_cb(void* handle, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                         curl_off_t uploaded);
  static size_t form_read_cb(char* buffer, size_t size, size_t count, void* handle);
  static int form_seek_cb(void* handle, curl_off_t offset, int origin);
  // The easy handle points at a copy of `headers` (kept in part_headers_); false when copying failed.
  bool use_headers(const curl_slist* headers);
  // Makes the handle a POST of `body` written compactly (none: an empty body, Content-Length 0) to
  // `url` with a copy of `headers`, any form and custom verb dropped. 0, or -2 when the body gave no
  // text or the list could not be copied (the handle then unchanged).
  [[nodiscard]] int post_json(const std::string& url, const Json::Value* body, const curl_slist* headers);
  // Drops the upload form and header copy from the easy handle (before it leaves the engine).
  void release_upload_request();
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
  // An upload request's form and header list (owned; the easy handle points at them).
  struct form_free {
    void operator()(curl_mime* form) const { curl_mime_free(form); }
  };
  struct list_free {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_mime, form_free> form_;
  std::unique_ptr<curl_slist, list_free> part_headers_;
  commuter_proxy_state proxy_;
  commuter_speed_sampler sampler_;
  commuter_speed_stats speed_stats_;
};

// Seconds of the platform's wall clock (the engine's activity and stall times).
int64_t commuter_now_seconds();

}  // namespace commuter
