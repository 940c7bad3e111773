// xqv::download_t: fetches a proxy script (PAC or .ins) into memory, and finds the local network's
// PAC URL by WPAD discovery.
//
// Downloads go through WinINet (win/wininet.h): always direct (no proxy, proxy environment
// variables ignored), bypassing caches, bounded in size (kMaxScriptBytes) and time (connect and total
// time-outs from the settings "proxy.pac.download_connect_timeout_ms", default 10000, and
// "proxy.pac.download_timeout_ms", default 30000), following redirects only to http(s). A "file://"
// location is read only when the caller says it comes from local settings.
//
// With an event-log writer set, a download writes entry 47 and a discovery entry 48 (phase 1 at the
// start, phase 3 with the outcome).
//
// One object serves one caller on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ns_event_log {
class EventLogWithSource;
}

namespace xqv {

class download_t {
 public:
  static constexpr size_t kInitialBufferBytes = 102400;
  static constexpr size_t kMaxScriptBytes = 16u << 20;

  download_t();
  download_t(const download_t&) = delete;
  download_t& operator=(const download_t&) = delete;

  // 0 with the script in data(); 1 out of memory; 2 empty URL or a location of a kind not allowed
  // (file:// from a non-local source, a network share, another scheme); 14 the location could not
  // be opened (no connection, no answer's headers in time, a redirect to another scheme) or the
  // server answered other than 2xx; 22 the read failed, timed out or passed kMaxScriptBytes.
  // `reload` is accepted for the callers' interface: every download bypasses caches.
  [[nodiscard]] int download(const std::string& url, bool reload, bool local_allowed = false);
  // WPAD discovery (DNS, then DHCP): 0 with an http(s) URL, else 809.
  [[nodiscard]] int detect_autoproxy_url(std::string& url);
  // Discovery, then download of the discovered URL.
  [[nodiscard]] int detect_autoproxy_download(std::string& location);

  void set_event_log(ns_event_log::EventLogWithSource* writer) { m_event_log = writer; }

  const std::string& data() const { return m_buff; }
  // The receive buffer's size: kInitialBufferBytes, doubled each time it filled.
  size_t buffer_capacity() const { return m_buff_len; }
  bool finished() const { return m_finished; }
  const std::string& download_url() const { return m_download_url; }

 private:
  int download_file(const std::string& path);
  int download_http(const std::string& url);
  int finish(int rv);

  std::string m_buff;  // holds exactly the bytes received
  size_t m_buff_len = kInitialBufferBytes;
  std::string m_download_url;
  bool m_finished = false;
  ns_event_log::EventLogWithSource* m_event_log = nullptr;
};

}  // namespace xqv
