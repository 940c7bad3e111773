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
#include <cstdint>
#include <functional>
#include <memory>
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

// Decompression of an input given in pieces, with the output handed to a sink as it is made, so
// neither is ever held whole (a 250 KB download may decode to 255 MiB). The output bound is
// checked before each piece reaches the sink: the sink never receives more than `max_output`
// bytes in all. After the first failure every call returns that failure.
//
// Not thread-safe: one thread feeds one inflater.
class GzipInflater {
 public:
  // Receives each decoded piece; returns false to stop (Feed and Finish then return kInternal).
  using Sink = std::function<bool(const char* data, size_t size)>;

  explicit GzipInflater(size_t max_output);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Decompresses the next piece of input. kOk means "so far so good".
  [[nodiscard]] GzipStatus Feed(std::string_view input, const Sink& sink);
  // Tells that the input is over: kOk only when it ended between members, after at least one.
  [[nodiscard]] GzipStatus Finish(const Sink& sink);
  // Decoded bytes handed to the sink so far.
  uint64_t total_out() const { return total_out_; }

 private:
  struct Stream;
  // One inflate step on what zlib holds; hands the output to the sink. False (with status_ set)
  // on failure; else zlib's code goes to `rc` and the bytes made to `produced`.
  bool Step(const Sink& sink, int* rc, size_t* produced);

  std::unique_ptr<Stream> stream_;
  size_t max_output_;
  uint64_t total_out_ = 0;
  bool member_done_ = false;
  bool any_input_ = false;
  GzipStatus status_ = GzipStatus::kOk;
};

}  // namespace wnetutils
