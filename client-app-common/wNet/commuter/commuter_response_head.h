// `commuter::commuter_response_head`: the response head of one transfer handle of the commuter
// engine, read line by line as libcurl hands the header lines over.
//
// What it keeps: the status of the last status line (a 1xx block or a redirect's block is replaced
// by the next one), Connection keep-alive, Content-Length, the total and the first byte of
// Content-Range, Accept-Ranges "none", a redirect's Location, and every other header as a
// {lower-case name, value} pair in arrival order. The record is bounded: at most kMaxHeaders pairs
// and kMaxHeadBytes bytes of kept names and values; a head beyond either bound is refused (the
// transfer is aborted) rather than kept in part.
//
// Threads: owned by its session; read and written on the curl thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace commuter {

class commuter_response_head {
 public:
  static constexpr size_t kMaxHeaders = 256;
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  // Header names are cut to this many bytes before they are compared or kept.
  static constexpr size_t kMaxNameBytes = 127;
  // The status given to a status line without a readable number.
  static constexpr int kUnreadableStatus = 503;
  // accept_ranges values.
  static constexpr int kRangesAllowed = 0;
  static constexpr int kRangesNone = 2;

  enum class line_result {
    more,      // the head goes on
    complete,  // this line ended the head
    refused,   // the head broke its bounds; nothing more is read
  };

  explicit commuter_response_head(unsigned flags = 0) : flags_(flags) {}

  // Reads one raw header line (with its line end) as libcurl gives it.
  line_result parse_line(const char* data, size_t length);
  // Forgets everything but the location and the flags.
  void reset();
  bool has_header(std::string_view lower_name) const;
  // The value of the first "etag", else of the last "last-modified", else empty.
  std::string validator() const;
  // The first value of a kept header, or null.
  const std::string* header(std::string_view lower_name) const;

  unsigned flags() const { return flags_; }
  int status() const { return status_; }
  int keep_alive() const { return keep_alive_; }
  bool headers_complete() const { return headers_complete_; }
  int64_t content_length() const { return content_length_; }
  int64_t total_length() const { return total_length_; }
  int64_t range_first() const { return range_first_; }
  int accept_ranges() const { return accept_ranges_; }
  const std::string& location() const { return location_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  bool refused() const { return refused_; }

 private:
  bool keep(size_t bytes);

  unsigned flags_;
  uint16_t status_ = 0;
  int16_t keep_alive_ = -1;  // -1 unknown, 0 no, 1 yes
  bool headers_complete_ = false;
  bool refused_ = false;
  int64_t content_length_ = -1;
  int64_t total_length_ = -1;
  int64_t range_first_ = -1;
  int accept_ranges_ = kRangesAllowed;
  std::string location_;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t kept_bytes_ = 0;
};

}  // namespace commuter
