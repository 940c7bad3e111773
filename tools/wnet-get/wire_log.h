// What -v shows of the wire: the request's traffic as the library logs it. Every request logs
// libcurl's verbose traffic as "[CURL-LOG]" lines, masked before they are logged (credential
// headers, cookies, tokens) and escaped so that no line holds a raw control byte; -v reads those
// lines back from the memory log and shows them in curl's way: "* " for libcurl's own notes
// (connection, peer address, TLS version, redirects), "> " for each header line sent and "< " for
// each header line received, hop after hop. Bodies are not shown.
//
// Thread affinity: a WireLogReader is driven by one thread (the host loop's); the formatting
// function is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wnet_get {

// The -v lines of one memory-log message: none for a message that is not a "[CURL-LOG]" line or
// carries a body. Each line is terminal-safe.
std::vector<std::string> WireLines(std::string_view message);

// Where the request lines of a run went, as the -v lines show them: a request line that names an
// absolute URL ("> GET http://host/path HTTP/1.1") or opens a tunnel ("> CONNECT host:443 HTTP/1.1")
// went to a proxy; one that names a path alone went to the origin server itself.
enum class ProxyUse {
  kUnknown,  // no request line seen
  kDirect,   // request lines seen, none through a proxy
  kThrough,  // at least one request line went to a proxy
};

class ProxyWitness {
 public:
  // Takes one -v line (any kind; only request lines count).
  void See(std::string_view line);
  ProxyUse use() const { return use_; }

 private:
  ProxyUse use_ = ProxyUse::kUnknown;
};

// Reads the memory log on and on, each line once.
class WireLogReader {
 public:
  // The -v lines of the "[CURL-LOG]" messages logged since the last call (since construction for
  // the first), oldest first. When the memory log dropped lines before they were read, a note
  // says so in their place.
  std::vector<std::string> TakeNewLines();

 private:
  struct Seen {
    int64_t wall_ms = 0;
    uint64_t thread_id = 0;
    std::string message;
  };
  bool started_ = false;
  size_t seen_count_ = 0;  // lines in the memory log at the last read
  Seen last_;              // the newest line at the last read
  bool have_last_ = false;
};

}  // namespace wnet_get
