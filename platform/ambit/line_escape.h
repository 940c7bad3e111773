// How a message becomes one log line: the bytes that would break or forge a line are written as
// escapes (EscapeLogText in log.h says which), everything else stays. The log looks at a message's
// bytes once to learn the size of its escaped form, then writes that form straight where the line
// is kept.
//
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace ambit::line_escape {

// What one look at a message found.
struct Scan {
  size_t escaped_size = 0;  // bytes of the escaped form
  bool has_escape = false;  // some byte is escaped
  bool has_percent = false; // a '%' occurs (a module tag may follow)
};

// Adds what `text` holds to `scan`. Escapes that begin in `text` are counted whole; the caller
// joins pieces whose ends could split one (see SplitsEscape).
void ScanText(std::string_view text, Scan& scan);

// Whether an escaped sequence could start in the last two bytes of `text` and go on in the text
// that follows it (a two- or three-byte character split between pieces).
bool SplitsEscape(std::string_view text);

// Writes the escaped form of `text` at `out` and returns the end of what it wrote. `out` has
// room for the escaped size ScanText counted.
char* EscapeTo(char* out, std::string_view text);

// Writes the escaped form of `text` at `out` until at least `want` bytes are written (all of it
// when it is shorter) and returns the end of what it wrote: at most `want` + 5 bytes (an escape is
// written whole).
char* EscapePrefixTo(char* out, std::string_view text, size_t want);

}  // namespace ambit::line_escape
