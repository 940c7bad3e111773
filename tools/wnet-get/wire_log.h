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
