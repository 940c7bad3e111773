// The anchor the runner and module benchmarks measure against: bare libcurl multi on one thread, a
// fresh easy handle per GET, body to memory; with its floors, libcurl verbose (a debug callback that
// does nothing) and libcurl with every option a request sets. The helpers that run each side in a
// process of its own are in child_process.h.
#pragma once

#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"

namespace bench {

// What a bare handle carries besides URL, body sink and no signals.
enum class BareOptions {
  kNone,
  // libcurl verbose with a debug callback that does nothing: what libcurl itself spends on its
  // debug texts, a floor for any client that must read them.
  kVerbose,
  // Every option a request sets on its handle for such a GET, each callback doing the least it
  // can: verbose to a debug callback that does nothing, socket-option and pre-request callbacks
  // that accept, response header lines kept, HTTP/1.1, time-outs, redirects, the error buffer, a
  // user agent and the identity headers. The floor under what a request can cost.
  kRequest,
};

// GETs of one URL keeping up to `inFlight` transfers open. Single-threaded.
class BareMulti {
 public:
  BareMulti(std::string url, int inFlight, size_t expectedBytes, BareOptions options = BareOptions::kNone)
      : url_(std::move(url)),
        in_flight_(inFlight),
        expected_bytes_(expectedBytes),
        options_(options),
        multi_(curl_multi_init()) {
    headers_ = curl_slist_append(headers_, "Accept: */*");
    headers_ = curl_slist_append(headers_, "QX-CAP: 1");
    headers_ = curl_slist_append(headers_, "QX-PROP: Win.Quenlo");
  }
  ~BareMulti() {
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }
  BareMulti(const BareMulti&) = delete;
  BareMulti& operator=(const BareMulti&) = delete;

  // Runs `n` more GETs to their end.
  void Phase(long n) {
    const long base = done_;
    target_ = started_ + n;
    for (int i = 0; i < in_flight_ && started_ < target_; ++i) Start();
    while (done_ < base + n) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
        long status = 0;
        curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        if (m->data.result != CURLE_OK || status != 200 || t->body.size() != expected_bytes_) ++failures;
        latency_sum_us += std::chrono::duration<double, std::micro>(Clock::now() - t->sent).count();
        curl_multi_remove_handle(multi_, t->easy);
        curl_easy_cleanup(t->easy);
        delete t;
        ++done_;
        if (started_ < target_) Start();
      }
      if (done_ < base + n) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  long failures = 0;
  double latency_sum_us = 0;

 private:
  using Clock = std::chrono::steady_clock;
  struct Transfer {
    CURL* easy = nullptr;
    std::string body;
    std::vector<std::string> header_lines;
    char errors[CURL_ERROR_SIZE] = {};
    Clock::time_point sent;
  };

  static size_t ToMemory(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }

  static int IgnoreDebugText(CURL*, curl_infotype, char*, size_t, void*) { return 0; }
  static int AcceptSocket(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }
  static int AcceptRequest(void*, char*, char*, int, int) { return CURL_PREREQFUNC_OK; }
  static size_t KeepHeaderLine(char* data, size_t size, size_t count, void* lines) {
    static_cast<std::vector<std::string>*>(lines)->emplace_back(data, size * count);
    return size * count;
  }

  void Start() {
    auto* t = new Transfer();
    t->easy = curl_easy_init();
    curl_easy_setopt(t->easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, ToMemory);
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, &t->body);
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
    if (options_ != BareOptions::kNone) {
      curl_easy_setopt(t->easy, CURLOPT_DEBUGFUNCTION, IgnoreDebugText);
      curl_easy_setopt(t->easy, CURLOPT_VERBOSE, 1L);
    }
    if (options_ == BareOptions::kRequest) {
      curl_easy_setopt(t->easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      curl_easy_setopt(t->easy, CURLOPT_QUICK_EXIT, 1L);
      curl_easy_setopt(t->easy, CURLOPT_ERRORBUFFER, t->errors);
      curl_easy_setopt(t->easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(t->easy, CURLOPT_MAXREDIRS, 5L);
      curl_easy_setopt(t->easy, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
      curl_easy_setopt(t->easy, CURLOPT_TIMEOUT, 120L);
      curl_easy_setopt(t->easy, CURLOPT_CONNECTTIMEOUT, 120L);
      curl_easy_setopt(t->easy, CURLOPT_USERAGENT, "Mozilla/5.0 (VORLKT.Win Linux 6.1.0-44-fc-v2836 x64)");
      curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, headers_);
      curl_easy_setopt(t->easy, CURLOPT_SOCKOPTFUNCTION, AcceptSocket);
      curl_easy_setopt(t->easy, CURLOPT_PREREQFUNCTION, AcceptRequest);
      curl_easy_setopt(t->easy, CURLOPT_HEADERFUNCTION, KeepHeaderLine);
      curl_easy_setopt(t->easy, CURLOPT_HEADERDATA, &t->header_lines);
      curl_easy_setopt(t->easy, CURLOPT_NOPROGRESS, 1L);
    }
    t->sent = Clock::now();
    curl_multi_add_handle(multi_, t->easy);
    ++started_;
  }

  const std::string url_;
  const int in_flight_;
  const size_t expected_bytes_;
  const BareOptions options_;
  curl_slist* headers_ = nullptr;
  CURLM* multi_;
  long started_ = 0;
  long done_ = 0;
  long target_ = 0;
};

}  // namespace bench
