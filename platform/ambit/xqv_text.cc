/*
 * Trims text, loads bounded files, and tests hosts against bypass lists. The IPv4 tests go through
 * ParseIpv4, which turns dotted text into one 32-bit number so that a mask check is a bitwise
 * compare. The two list functions share AnyListItem, which splits and trims the items and stops at
 * the first one its callback accepts; they differ in that callback, address masks in one and glob
 * patterns in the other.
 */
#include "ambit/xqv_text.h"

#include <cstdint>
#include <fstream>
#include <optional>

namespace xqv {
namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::string& trim_left(std::string& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  text.erase(0, i);
  return text;
}

std::string& trim(std::string& text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  text.resize(end);
  return trim_left(text);
}

std::string trimmed(std::string_view text) {
  std::string out(text);
  trim(out);
  return out;
}

FileRead read_whole_file(const std::string& path, size_t max_bytes, std::string& out) {
  out.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return FileRead::kCannotOpen;
  char chunk[16384];
  while (in) {
    in.read(chunk, sizeof chunk);
    auto n = static_cast<size_t>(in.gcount());
    // out never exceeds max_bytes, so the subtraction can't wrap. With a bound of 20000, a first
    // chunk of 16384 leaves 3616, and a larger second chunk is refused. The last, short read sets
    // the fail bit, yet its bytes are counted here before the loop ends.
    if (n > max_bytes - out.size()) {
      out.clear();
      return FileRead::kTooLarge;
    }
    out.append(chunk, n);
  }
  // End of file also ends the loop; bad() is what marks a real read error.
  if (in.bad()) {
    out.clear();
    return FileRead::kReadFailed;
  }
  return FileRead::kOk;
}

}  // namespace xqv

namespace {

std::optional<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t digits = 0;
    uint32_t part = 0;
    // Stopping at four digits keeps part below 10000, so it can't overflow, and still lets the
    // length check see a part that is too long.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      part = part * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || part > 255) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

}  // namespace

bool ipv4_test(std::string_view text) { return ParseIpv4(text).has_value(); }

bool ipv4_match_mask(std::string_view host, std::string_view pattern) {
  auto host_addr = ParseIpv4(host);
  if (!host_addr) return false;
  size_t slash = pattern.find('/');
  auto net = ParseIpv4(pattern.substr(0, slash));
  if (!net) return false;
  uint32_t mask = 0xFFFFFFFFu;
  if (slash != std::string_view::npos) {
    std::string_view suffix = pattern.substr(slash + 1);
    if (auto dotted = ParseIpv4(suffix)) {
      mask = *dotted;
    } else {
      if (suffix.empty() || suffix.size() > 2) return false;
      int bits = 0;
      for (char c : suffix) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + (c - '0');
      }
      if (bits > 32) return false;
      // A shift by 32 is undefined for a 32-bit value, hence the case for /0, which matches any
      // IPv4 host. /16 gives 0xFFFF0000.
      mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
    }
  }
  return (*host_addr & mask) == (*net & mask);
}

namespace {

template <typename Fn>
int AnyListItem(std::string_view list, char separator, Fn&& fn) {
  while (!list.empty()) {
    const size_t end = list.find(separator);
    const std::string item = xqv::trimmed(list.substr(0, end));
    if (!item.empty() && fn(item)) return 1;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return 0;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Iterative glob match with one backtrack point: linear in practice, never recursive.
bool GlobMatch(std::string_view text, std::string_view pattern) {
  size_t t = 0;
  size_t p = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || LowerAscii(pattern[p]) == LowerAscii(text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: let it swallow one more character and retry. For "abcbd" and
      // "a*bd", the try at index 1 fails on "c", so mark moves to 2, then 3, where "bd" fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

int ipv4_match_mask_list(std::string_view host, std::string_view list, char separator) {
  if (!ipv4_test(host)) return 0;
  return AnyListItem(list, separator, [host](const std::string& item) { return ipv4_match_mask(host, item); });
}

int regex_match_pattern_list(std::string_view host, std::string_view list, char separator) {
  if (host.empty()) return 0;
  return AnyListItem(list, separator, [host](const std::string& item) {
    if (item == "<local>") return host.find('.') == std::string_view::npos;
    return GlobMatch(host, item);
  });
}
