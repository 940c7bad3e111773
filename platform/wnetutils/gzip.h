// gzip compression and decompression (RFC 1952) on zlib.
//
// Decompression is bounded by a maximum output size that the caller gives: a stream that would
// grow beyond it is refused with kTooLarge instead of growing without end (a small compressed body
// can expand a thousandfold). Concatenated gzip members are decompressed one after the other, as
// gzip(1) does; bytes after the last member that are not another member are an error.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wnetutils {

enum class GzipStatus {
  kOk = 0,        // the whole input was processed
  kCorrupt,       // not gzip, a bad header, checksum or length, or trailing garbage
  kTruncated,     // the input ends inside a member (or is empty)
  kTooLarge,      // the output would exceed the caller's maximum
  kInternal,      // zlib could not be set up (out of memory)
};

const char* GzipStatusText(GzipStatus status);

// Compresses `input` into one gzip member. `level` is zlib's: -1 default, 0 (stored) to 9.
GzipStatus GzipCompress(std::string_view input, std::string& output, int level = -1);

// Decompresses `input`, whose result may hold at most `max_output` bytes. On any failure `output`
// is left empty.
GzipStatus GzipDecompress(std::string_view input, size_t max_output, std::string& output);

}  // namespace wnetutils
