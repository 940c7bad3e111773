/*
 * Reads one response head a line at a time and sorts each field into a number, the redirect
 * location or the list of kept headers. The current status decides what a line means: a status
 * line is looked for while there is no status, or a 1xx or redirect one, and in a redirect block
 * only Location is recorded. A new status line starts the record afresh but leaves the location,
 * so the last redirect target can still be read beside the final answer. Kept text is charged
 * against the bounds before it is stored, and once a bound is broken every further line is refused
 * until reset() is called.
 */
#include "wNet/commuter/commuter_response_head.h"

#include <algorithm>
#include <cctype>

#include "wNet/commuter/commuter_support.h"

namespace commuter {

namespace {

constexpr int kFirstFinalStatus = 200;
constexpr int kFirstRedirect = 300;
constexpr int kLastRedirect = 399;
constexpr size_t kStatusLinePrefix = 5;  // "HTTP/"

// The prefix must be given in lower case, since only the text is lowered. Text after the prefix is
// ignored, so "Keep-Alive, Upgrade" matches "keep-alive".
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool IsRedirect(int status) { return status >= kFirstRedirect && status <= kLastRedirect; }

// The first byte of a Content-Range value ("bytes 100-199/1000"): the number before the '-',
// after the unit; -1 when there is none ("bytes */1000").
int64_t RangeFirst(std::string_view value) {
  // For "bytes 100-199/1000" the head before the dash is "bytes 100"; the unit is cut at the first
  // digit and "100" is left. Anything but digits after that point gives -1 instead of a number
  // read in part.
  const size_t dash = value.find('-');
  if (dash == std::string_view::npos) return -1;
  std::string_view head = value.substr(0, dash);
  const size_t digits = head.find_first_of("0123456789");
  if (digits == std::string_view::npos) return -1;
  head.remove_prefix(digits);
  if (head.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return commuter_parse_int64(head.data(), head.size());
}

}  // namespace

// Callers ask before they store, so a refused value is not added. With 256 pairs held the next
// request is refused whatever its size, and a sum of exactly kMaxHeadBytes still fits.
bool commuter_response_head::keep(size_t bytes) {
  if (headers_.size() >= kMaxHeaders || kept_bytes_ + bytes > kMaxHeadBytes) {
    refused_ = true;
    return false;
  }
  kept_bytes_ += bytes;
  return true;
}

commuter_response_head::line_result commuter_response_head::parse_line(const char* data, size_t length) {
  if (refused_) return line_result::refused;
  if (data == nullptr || length == 0) return line_result::more;
  // The blank line after a final (or redirect) status ends the head; a bare LF counts as well.
  const bool blank = (length >= 2 && data[0] == '\r' && data[1] == '\n') || data[0] == '\n';
  // A blank line after a 1xx block does not end the head: it falls through, trims to nothing and
  // answers "more", so the final status line is still awaited.
  if (status_ >= kFirstFinalStatus && blank) {
    headers_complete_ = true;
    return line_result::complete;
  }
  size_t left = length;
  const char* line = commuter_trim(data, &left, true);
  if (line == nullptr || left == 0) return line_result::more;
  std::string_view text(line, left);
  // A status line while no final status is known (also after 1xx and redirect blocks).
  if (status_ == 0 || status_ < kFirstFinalStatus || IsRedirect(status_)) {
    if (text.size() > kStatusLinePrefix && StartsWithNoCase(text, "http/")) {
      // Fields of a 1xx block are recorded like those of a final answer, and this reset drops them
      // when the next status line comes. It must run before the new status is stored, because it
      // also clears status_.
      if (status_ != 0) reset();
      const size_t space = text.find(' ');
      int64_t status = 0;
      if (space != std::string_view::npos) {
        std::string_view number = text.substr(space + 1);
        status = commuter_parse_int64(number.data(), number.size());
      }
      // A missing number, or one outside 1 to 999, becomes kUnreadableStatus. That counts as a
      // final status, so the next blank line ends the head instead of waiting for another status
      // line.
      status_ = static_cast<uint16_t>(status > 0 && status < 1000 ? status : kUnreadableStatus);
      return line_result::more;
    }
  }
  // A line without a colon or with an empty name is skipped without failing the head.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return line_result::more;
  size_t name_length = std::min(colon, kMaxNameBytes);
  const char* name_start = commuter_trim(text.data(), &name_length, false);
  if (name_start == nullptr || name_length == 0) return line_result::more;
  std::string name(name_start, name_length);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t value_length = text.size() - colon - 1;
  const char* value_start = commuter_trim(text.data() + colon + 1, &value_length, true);
  if (value_start != nullptr) value_start = commuter_trim(value_start, &value_length, false);
  const std::string_view value = value_start != nullptr ? std::string_view(value_start, value_length) : std::string_view();

  if (status_ == 0) return line_result::more;
  if (IsRedirect(status_)) {
    if (name == "location" && !value.empty()) {
      if (!keep(value.size())) return line_result::refused;
      location_.assign(value);
    }
    return line_result::more;
  }
  // The first readable length wins. A repeated Content-Length fails this test, falls to the last
  // branch and is kept as an ordinary header; the fields below behave the same way once their
  // value is set.
  if (name == "content-length" && content_length_ < 0) {
    content_length_ = commuter_parse_int64(value.data(), value.size());
  } else if (name == "content-range" && total_length_ < 0) {
    const size_t slash = value.find('/');
    // "bytes 100-199/1000" gives a total of 1000 and a first byte of 100. A value without a slash
    // sets the total to 0, which differs from -1, the mark for no Content-Range seen.
    total_length_ = slash == std::string_view::npos
                        ? 0
                        : commuter_parse_int64(value.data() + slash + 1, value.size() - slash - 1);
    range_first_ = RangeFirst(value);
  } else if (name == "accept-ranges" && accept_ranges_ == kRangesAllowed) {
    if (value.empty() || StartsWithNoCase(value, "none")) accept_ranges_ = kRangesNone;
  } else if (name == "connection" && keep_alive_ < 0) {
    keep_alive_ = StartsWithNoCase(value, "keep-alive") ? 1 : 0;
  } else {
    if (!keep(name.size() + value.size())) return line_result::refused;
    headers_.emplace_back(std::move(name), std::string(value));
  }
  return line_result::more;
}

void commuter_response_head::reset() {
  status_ = 0;
  keep_alive_ = -1;
  headers_complete_ = false;
  refused_ = false;
  content_length_ = -1;
  total_length_ = -1;
  range_first_ = -1;
  accept_ranges_ = kRangesAllowed;
  headers_.clear();
  // The location survives, so its bytes stay charged: after a redirect to a 40-byte URL the next
  // block starts at 40, not 0.
  kept_bytes_ = location_.size();
}

bool commuter_response_head::has_header(std::string_view lower_name) const { return header(lower_name) != nullptr; }

// Names are kept in lower case and compared exactly, so the argument must be lower case too. The
// pointer refers into headers_ and must not be held across parse_line() or reset().
const std::string* commuter_response_head::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers_) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::string commuter_response_head::validator() const {
  if (const std::string* etag = header("etag")) return *etag;
  const std::string* modified = nullptr;
  // header() would give the first match, so the list is walked to its end to find the last one.
  for (const auto& [name, value] : headers_) {
    if (name == "last-modified") modified = &value;
  }
  return modified != nullptr ? *modified : std::string();
}

}  // namespace commuter
