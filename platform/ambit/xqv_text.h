// Small text helpers of the PAC code: blank trimming and IPv4 address tests.
//
// Pure functions; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace xqv {

// Removes blanks, tabs, carriage returns and line feeds at both ends (in place); returns the text.
std::string& trim(std::string& text);
// The same, at the start only.
std::string& trim_left(std::string& text);
// A trimmed copy.
std::string trimmed(std::string_view text);

// Results of read_whole_file.
enum class FileRead {
  kOk,          // the whole file is in `out`
  kCannotOpen,  // the file is missing or cannot be opened
  kTooLarge,    // the file is larger than the bound (nothing is kept)
  kReadFailed,  // reading stopped early (nothing is kept)
};
// Reads a whole file of at most `max_bytes` into `out`; files over the bound are refused, not cut.
[[nodiscard]] FileRead read_whole_file(const std::string& path, size_t max_bytes, std::string& out);

}  // namespace xqv

// True for a dotted IPv4 address text: four decimal parts of at most three digits, each 0 to 255.
bool ipv4_test(std::string_view text);

// True when the IPv4 `host` lies within what `pattern` names: an address ("10.1.2.3"), an address
// with a prefix length ("10.1.0.0/16") or an address with a dotted mask ("10.1.0.0/255.255.0.0").
// False for anything malformed.
bool ipv4_match_mask(std::string_view host, std::string_view pattern);

// Bypass lists: `list` holds patterns separated by `separator`, blanks around each ignored.
// Non-zero when the IPv4 `host` lies within one of the list's IPv4 patterns (ipv4_match_mask forms).
int ipv4_match_mask_list(std::string_view host, std::string_view list, char separator);
// Non-zero when `host` matches one of the list's shell patterns ('*' any run, '?' one character,
// letters compared without case); "<local>" matches a host without a dot.
int regex_match_pattern_list(std::string_view host, std::string_view list, char separator);
