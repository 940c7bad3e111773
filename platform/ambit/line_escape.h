// How a message becomes one log line: the bytes that would break or forge a line are written as
// escapes (EscapeLogText in log.h says which), everything else stays. The log writes a message's
// escaped form straight where the line is kept, in one pass over its bytes.
//
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ambit::line_escape {

// Where escaped text goes: `at` with room for `room` bytes. Writing stops before the first escape
// that would not fit, or once `want` bytes are written (the escape that reaches it is written
// whole); the rest is only counted.
struct Out {
  char* at = nullptr;
  size_t room = 0;
  size_t want = 0;
  size_t written = 0;    // bytes written so far
  bool stopped = false;  // writing has stopped: what follows is only counted
  bool find_percent = false;  // EscapeInto also looks for '%' (a module tag may follow)
  bool percent = false;       // with find_percent: a '%' was met
};

// Writes the escaped form of `text` to `out` as far as it goes and returns the size of the whole
// escaped form, in one pass over the text. Escapes that begin in `text` are written whole; the
// caller joins pieces whose ends could split one (see SplitsEscape).
size_t EscapeInto(std::string_view text, Out& out);

// Writes `text` (which needs no escape) to `out` as far as it goes; returns its size.
size_t CopyInto(std::string_view text, Out& out);

// The size of the escaped form of `text`, and whether any byte of it is escaped.
size_t EscapedSize(std::string_view text, bool* hasEscape = nullptr);

// Whether an escaped sequence could start in the last two bytes of `text` and go on in the text
// that follows it (a two- or three-byte character split between pieces).
bool SplitsEscape(std::string_view text);

}  // namespace ambit::line_escape
