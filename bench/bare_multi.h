// The anchor the runner and module benchmarks measure against: bare libcurl multi on one thread, a
// fresh easy handle per GET, body to memory. And the fork helper that runs each side in a process of
// its own, so peak memory is each side's alone.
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

namespace bench {

// GETs of one URL keeping up to `inFlight` transfers open. Single-threaded. With `verbose`, each
// handle runs libcurl verbose with a debug callback that does nothing (what libcurl itself spends
// on its debug texts, a floor for any client that must read them).
class BareMulti {
 public:
  BareMulti(std::string url, int inFlight, size_t expectedBytes, bool verbose = false)
      : url_(std::move(url)),
        in_flight_(inFlight),
        expected_bytes_(expectedBytes),
        verbose_(verbose),
        multi_(curl_multi_init()) {}
  ~BareMulti() { curl_multi_cleanup(multi_); }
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
    Clock::time_point sent;
  };

  static size_t ToMemory(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }

  static int IgnoreDebugText(CURL*, curl_infotype, char*, size_t, void*) { return 0; }

  void Start() {
    auto* t = new Transfer();
    t->easy = curl_easy_init();
    curl_easy_setopt(t->easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(t->easy, CURLOPT_WRITEFUNCTION, ToMemory);
    curl_easy_setopt(t->easy, CURLOPT_WRITEDATA, &t->body);
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
    curl_easy_setopt(t->easy, CURLOPT_NOSIGNAL, 1L);
    if (verbose_) {
      curl_easy_setopt(t->easy, CURLOPT_DEBUGFUNCTION, IgnoreDebugText);
      curl_easy_setopt(t->easy, CURLOPT_VERBOSE, 1L);
    }
    t->sent = Clock::now();
    curl_multi_add_handle(multi_, t->easy);
    ++started_;
  }

  const std::string url_;
  const int in_flight_;
  const size_t expected_bytes_;
  const bool verbose_;
  CURLM* multi_;
  long started_ = 0;
  long done_ = 0;
  long target_ = 0;
};

// Runs `side` (returning a trivially copyable result) in a forked child. False when the child did
// not hand back a whole result or did not exit with 0. `peakMib`, when given, is the child's peak
// resident size.
template <typename Result, typename Side>
bool RunInChild(Side side, Result& out, double* peakMib = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const Result r = side();
    (void)!::write(fds[1], &r, sizeof(r));
    ::close(fds[1]);
    std::_Exit(0);
  }
  ::close(fds[1]);
  const bool whole = ::read(fds[0], &out, sizeof(out)) == static_cast<ssize_t>(sizeof(out));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (peakMib != nullptr) *peakMib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return whole && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bench
