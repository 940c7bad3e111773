// Small helpers the commuter engine's parts share: header-line tokens, libcurl header lists, the
// CRC-32 of resume files, the wall clock in microseconds, the scheme and host of a URL, bounded
// copies with numeric result codes, and the text of a Content-Range header.
//
// Pure functions; any thread.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace commuter {

// Result codes of the bounded helpers.
enum commuter_bounded_result : int {
  kCommuterBoundedOk = 0,           // done, or nothing to do
  kCommuterBoundedNullPointer = 400,  // a pointer was null
  kCommuterBoundedTooLarge = 403,   // the buffer is larger than kCommuterBoundedMaxBytes
  kCommuterBoundedOverflow = 406,   // more bytes than the buffer holds
};
// The largest buffer commuter_memset_s accepts (100 MiB).
inline constexpr size_t kCommuterBoundedMaxBytes = 104857600;

// Schemes commuter_parse_url tells apart.
enum commuter_url_scheme : int {
  kCommuterSchemeOther = 0,  // neither http nor https (or no URL)
  kCommuterSchemeHttp = 1,   // "http", or a URL written without a scheme
  kCommuterSchemeHttps = 2,  // "https"
};

// Trims white space (space, tab, LF, VT, FF, CR) at the start (`leading`) or the end of `text`,
// shortening `*length`; both stop at a NUL and when the length reaches 0. Null for a null or empty
// text or a length of 0.
const char* commuter_trim(const char* text, size_t* length, bool leading);
// The first `c` within `length` bytes before a NUL, else null.
const char* commuter_find_char(const char* text, size_t length, char c);
// ASCII A-Z to a-z up to `length` or a NUL; 0, or -1 for a null buffer or a length of 0.
int commuter_to_lower(char* buffer, size_t length);
// The decimal number at the start of `text` (0 when there is none or it does not fit).
int64_t commuter_parse_int64(const char* text, size_t length);
// Whether a NUL occurs within `length` bytes.
bool commuter_has_nul(const char* text, size_t length);

// A new list with copies of every entry in order; null for a null list or when an allocation fails
// (nothing is leaked then).
curl_slist* commuter_slist_copy(const curl_slist* list);
// Sets the header `line` ("Name: value") in `list`: the first entry with the same name (compared
// without regard to case, as header names are) is replaced by the line, or removed when the line
// has nothing after its colon ("Name:"); without such an entry the line is appended. A line without
// a name before a colon changes nothing. Answers the (possibly new) head; on a failed allocation the
// list is unchanged.
curl_slist* commuter_slist_replace(curl_slist* list, const char* line);

// The CRC-32 of zlib (0 for no data).
uint32_t commuter_crc32(const void* data, size_t length);
// The wall time of the platform clock in microseconds since 1970-01-01 UTC.
int64_t commuter_now_us();
// Scheme and host of `url`: false (scheme kCommuterSchemeOther) for an empty URL. With "://" the
// scheme is http or https by the text before it (any case), else other; without it http. The host
// is the text after "://" up to the first "/" (at most 255 characters), in lower case; a port or
// user part stays in it.
bool commuter_parse_url(const std::string& url, int* scheme, std::string* host);
// Copies `count` bytes into a buffer of `capacity`: kCommuterBoundedOk (also for a count of 0),
// kCommuterBoundedNullPointer or kCommuterBoundedOverflow (nothing copied).
int commuter_memcpy_s(void* destination, size_t capacity, const void* source, size_t count);
// Zeroes `count` bytes of a buffer of `size`: kCommuterBoundedOk (also when size or count is 0),
// kCommuterBoundedNullPointer, kCommuterBoundedTooLarge or kCommuterBoundedOverflow (nothing
// written).
int commuter_memset_s(void* buffer, size_t size, size_t count);
// "Content-Range: bytes <first>-<last>/<total>".
std::string commuter_content_range_header(uint64_t first, uint64_t last, int64_t total);

}  // namespace commuter
