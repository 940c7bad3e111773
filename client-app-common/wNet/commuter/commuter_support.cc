/*
 * Gives the commuter code its string, header-list, checksum, URL and bounded-memory helpers, none
 * of which keeps state between calls. The text helpers work on a pointer plus a length and also
 * stop at a NUL, so they accept slices that are not terminated. Header edits find an entry by its
 * name with the colon and hand back the list head, which the caller must store because it can
 * change. The bounded helpers report failure through result codes and write nothing in that case.
 */
#include "wNet/commuter/commuter_support.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include "veklib/clock.h"

namespace commuter {
namespace {

// The longest host commuter_parse_url keeps.
constexpr size_t kMaxHostChars = 255;

bool IsHeaderSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes outside A-Z pass unchanged whatever the locale, so UTF-8 sequences in a header or host
// stay intact.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The name of a header line including its colon ("Content-Type:"), or empty when the line has no
// name before a colon.
std::string_view HeaderNameWithColon(const char* line) {
  // Keeping the colon in the name makes the later prefix comparison exact: "Accept:" does not
  // match an entry that begins "Accept-Encoding:".
  const char* colon = std::strchr(line, ':');
  if (!colon || colon == line) return {};
  return std::string_view(line, static_cast<size_t>(colon - line) + 1);
}

void FreeOne(curl_slist* node) {
  // curl_slist_free_all follows the next pointers, so without this cut it would free the rest of
  // the list too.
  node->next = nullptr;
  curl_slist_free_all(node);
}

}  // namespace

// Nothing is written to the text: the leading mode returns an advanced pointer, the trailing mode
// the same pointer. The result therefore has no new terminator and must be read with `*length`.
// For "ab \r\n" with length 5 the trailing mode leaves 2; text of white space alone gives a
// non-null pointer with length 0.
const char* commuter_trim(const char* text, size_t* length, bool leading) {
  if (!text || !length || *length == 0 || text[0] == '\0') return nullptr;
  if (leading) {
    while (*length > 0 && *text != '\0' && IsHeaderSpace(*text)) {
      ++text;
      --*length;
    }
    return text;
  }
  // Trailing white space ends at the first NUL within the length.
  size_t real = 0;
  while (real < *length && text[real] != '\0') ++real;
  *length = real;
  while (*length > 0 && IsHeaderSpace(text[*length - 1])) --*length;
  return text;
}

const char* commuter_find_char(const char* text, size_t length, char c) {
  if (!text) return nullptr;
  // The NUL test comes first, so a search for '\0' itself answers null.
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    if (text[i] == c) return text + i;
  }
  return nullptr;
}

int commuter_to_lower(char* buffer, size_t length) {
  if (!buffer || length == 0) return -1;
  for (size_t i = 0; i < length && buffer[i] != '\0'; ++i) buffer[i] = AsciiLower(buffer[i]);
  return 0;
}

int64_t commuter_parse_int64(const char* text, size_t length) {
  if (!text) return 0;
  int64_t value = 0;
  for (size_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With 922337203685477580 read
    // so far, a further 7 gives exactly INT64_MAX, while an 8 lowers the bound to ...579 and the
    // result is 0.
    if (value > (INT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

bool commuter_has_nul(const char* text, size_t length) {
  return text && std::memchr(text, '\0', length) != nullptr;
}

curl_slist* commuter_slist_copy(const curl_slist* list) {
  curl_slist* copy = nullptr;
  for (const curl_slist* node = list; node; node = node->next) {
    // The append duplicates the string, so the copy shares nothing with the source. On failure it
    // leaves the list built so far untouched, which is why that list is freed here.
    curl_slist* grown = curl_slist_append(copy, node->data);
    if (!grown) {
      curl_slist_free_all(copy);
      return nullptr;
    }
    copy = grown;
  }
  return copy;
}

// Takes over `list` and may free its head, so the old pointer must not be used after the call. A
// null list is valid: a line with a value then becomes its first entry.
curl_slist* commuter_slist_replace(curl_slist* list, const char* line) {
  if (!line) return list;
  const std::string_view name = HeaderNameWithColon(line);
  if (name.empty()) return list;
  // `name` is a view of the start of `line`, so this index is the character after the colon.
  // "Expect:" removes, but "Expect: " with a trailing space counts as a value.
  const bool remove = line[name.size()] == '\0';

  curl_slist* previous = nullptr;
  for (curl_slist* node = list; node; previous = node, node = node->next) {
    // The length test must precede the view, which would otherwise reach past the end of a shorter
    // entry.
    if (!node->data || std::strlen(node->data) < name.size() ||
        !EqualsIgnoringCase(std::string_view(node->data, name.size()), name)) {
      continue;
    }
    curl_slist* after = node->next;
    if (remove) {
      FreeOne(node);
      if (!previous) return after;
      previous->next = after;
      return list;
    }
    // The new node is made before the old one is freed, so a failed allocation can still return
    // the list whole.
    curl_slist* fresh = curl_slist_append(nullptr, line);
    if (!fresh) return list;
    fresh->next = after;
    FreeOne(node);
    if (!previous) return fresh;
    previous->next = fresh;
    return list;
  }
  if (remove) return list;
  curl_slist* grown = curl_slist_append(list, line);
  return grown ? grown : list;
}

uint32_t commuter_crc32(const void* data, size_t length) {
  if (!data || length == 0) return 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* bytes = static_cast<const Bytef*>(data);
  while (length > 0) {
    // zlib takes a 32-bit length, so larger data goes in pieces with the running CRC carried over:
    // 5 GiB becomes 4294967295 and then 1073741825 bytes.
    const uInt piece = length > UINT_MAX ? UINT_MAX : static_cast<uInt>(length);
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

int64_t commuter_now_us() { return Vek::clock::WallMicros(); }

bool commuter_parse_url(const std::string& url, int* scheme, std::string* host) {
  // Both outputs are set before the first return, so they hold defined values even when the answer
  // is false. Either pointer may be null.
  if (scheme) *scheme = kCommuterSchemeOther;
  if (host) host->clear();
  if (url.empty()) return false;
  size_t host_start = 0;
  int found = kCommuterSchemeHttp;
  const size_t marker = url.find("://");
  if (marker != std::string::npos) {
    const std::string_view name(url.data(), marker);
    found = EqualsIgnoringCase(name, "http")    ? kCommuterSchemeHttp
            : EqualsIgnoringCase(name, "https") ? kCommuterSchemeHttps
                                                : kCommuterSchemeOther;
    // Skips the three characters of the marker: for an https URL it stands at 5 and the host
    // begins at 8.
    host_start = marker + 3;
  }
  if (scheme) *scheme = found;
  if (host) {
    size_t end = url.find('/', host_start);
    if (end == std::string::npos) end = url.size();
    const size_t count = std::min(end - host_start, kMaxHostChars);
    host->assign(url, host_start, count);
    for (char& c : *host) c = AsciiLower(c);
  }
  return true;
}

int commuter_memcpy_s(void* destination, size_t capacity, const void* source, size_t count) {
  if (count == 0) return kCommuterBoundedOk;
  if (!destination || !source) return kCommuterBoundedNullPointer;
  if (count > capacity) return kCommuterBoundedOverflow;
  // memmove rather than memcpy, so source and destination may overlap.
  std::memmove(destination, source, count);
  return kCommuterBoundedOk;
}

int commuter_memset_s(void* buffer, size_t size, size_t count) {
  if (size == 0 || count == 0) return kCommuterBoundedOk;
  if (!buffer) return kCommuterBoundedNullPointer;
  // Checked before the count, so an oversized buffer is refused even when only a few of its bytes
  // would be cleared.
  if (size > kCommuterBoundedMaxBytes) return kCommuterBoundedTooLarge;
  if (count > size) return kCommuterBoundedOverflow;
  std::memset(buffer, 0, count);
  return kCommuterBoundedOk;
}

// `last` is inclusive: the first 100 bytes of 1000 are written as 0-99/1000.
std::string commuter_content_range_header(uint64_t first, uint64_t last, int64_t total) {
  return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

}  // namespace commuter
