/*
 * Compresses a whole buffer into gzip form and decompresses gzip data piece by piece under an
 * output limit. GzipCompress runs zlib's deflate in one loop over the input. For the other
 * direction, Feed hands input to zlib and Step performs single inflate calls, passing each decoded
 * block to the sink; Finish drains what zlib still holds and decides whether the input ended in a
 * proper place. The inflater's status_ keeps the first failure, and member_done_ tells whether
 * zlib stands between two members. GzipDecompress wraps these calls for input that is already
 * complete.
 */
#include "wnetutils/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace wnetutils {
namespace {

// zlib counts in 32-bit units; larger inputs are fed in steps of this size.
constexpr size_t kMaxStep = 1u << 30;
constexpr size_t kOutputBlock = 64 * 1024;
constexpr int kGzipWindowBits = 15 + 16;  // gzip wrapper only

}  // namespace

const char* GzipStatusText(GzipStatus status) {
  switch (status) {
    case GzipStatus::kOk: return "ok";
    case GzipStatus::kCorrupt: return "corrupt gzip data";
    case GzipStatus::kTruncated: return "truncated gzip data";
    case GzipStatus::kTooLarge: return "decompressed data exceeds the limit";
    case GzipStatus::kInternal: return "zlib failure";
  }
  return "unknown";
}

// The output is cleared before the input is read, so input must not be a view into output. It is
// filled only on success; a failure leaves it empty.
GzipStatus GzipCompress(std::string_view input, std::string& output, int level) {
  output.clear();
  if (level < -1 || level > 9) level = -1;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return GzipStatus::kInternal;
  }
  std::string out;
  size_t consumed = 0;
  GzipStatus status = GzipStatus::kOk;
  while (true) {
    // An input of 2.5 GiB goes in as steps of 1, 1 and 0.5 GiB, and only the third is flushed with
    // Z_FINISH. An empty input is its own last step, so it still yields a complete gzip member.
    size_t step = std::min(kMaxStep, input.size() - consumed);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    stream.avail_in = static_cast<uInt>(step);
    bool last = consumed + step == input.size();
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A completely filled block may mean that zlib holds more output, so deflate is called again
    // until it leaves room. On the last step the loop also waits for Z_STREAM_END, without which
    // the gzip trailer could be missing.
    do {
      size_t old_size = out.size();
      out.resize(old_size + kOutputBlock);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + old_size);
      stream.avail_out = static_cast<uInt>(kOutputBlock);
      rc = deflate(&stream, flush);
      // Cuts off the unused tail of the block: if deflate made 100 bytes, 65436 remain in
      // avail_out and out grows by just 100.
      out.resize(old_size + kOutputBlock - stream.avail_out);
      if (rc == Z_STREAM_ERROR) break;
    } while (stream.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (rc == Z_STREAM_ERROR) {
      status = GzipStatus::kInternal;
      break;
    }
    consumed += step;
    if (last) break;
  }
  deflateEnd(&stream);
  if (status == GzipStatus::kOk) output = std::move(out);
  return status;
}

struct GzipInflater::Stream {
  z_stream z{};
  // Tells the destructor whether inflateInit2 succeeded and inflateEnd is therefore due.
  bool ready = false;
  // Reused by every step, so a sink must copy the bytes it wants to keep before it returns.
  std::string buffer = std::string(kOutputBlock, '\0');
};

GzipInflater::GzipInflater(size_t max_output) : stream_(std::make_unique<Stream>()), max_output_(max_output) {
  stream_->ready = inflateInit2(&stream_->z, kGzipWindowBits) == Z_OK;
  if (!stream_->ready) status_ = GzipStatus::kInternal;
}

GzipInflater::~GzipInflater() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

bool GzipInflater::Step(const Sink& sink, int* rc_out, size_t* produced) {
  z_stream& z = stream_->z;
  if (member_done_) {
    // More bytes after a finished member: they must start another member.
    if (inflateReset(&z) != Z_OK) {
      status_ = GzipStatus::kInternal;
      return false;
    }
    member_done_ = false;
  }
  // Never let zlib make more than the limit; one spare byte tells "exactly at the limit" from
  // "beyond it".
  const uint64_t room = max_output_ - std::min<uint64_t>(max_output_, total_out_);
  // With a limit of 100 and 100 bytes already out, room is 0 and block is 1. A step that only
  // reads the trailer produces nothing and passes; one more decoded byte makes 101 and is refused.
  const size_t block = static_cast<size_t>(std::min<uint64_t>(kOutputBlock, room + 1));
  z.next_out = reinterpret_cast<Bytef*>(stream_->buffer.data());
  z.avail_out = static_cast<uInt>(block);
  const int rc = inflate(&z, Z_NO_FLUSH);
  *rc_out = rc;
  *produced = block - z.avail_out;
  if (total_out_ + *produced > max_output_) {
    status_ = GzipStatus::kTooLarge;
    return false;
  }
  total_out_ += *produced;
  if (*produced > 0 && !sink(stream_->buffer.data(), *produced)) {
    status_ = GzipStatus::kInternal;
    return false;
  }
  if (rc == Z_STREAM_END) member_done_ = true;
  // Z_BUF_ERROR only says that no progress was possible without more input or room.
  if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return true;
  status_ = rc == Z_MEM_ERROR ? GzipStatus::kInternal : GzipStatus::kCorrupt;
  return false;
}

GzipStatus GzipInflater::Feed(std::string_view input, const Sink& sink) {
  if (status_ != GzipStatus::kOk) return status_;
  z_stream& z = stream_->z;
  size_t consumed = 0;
  while (true) {
    if (z.avail_in == 0) {
      // Input is only borrowed: kOk is returned once zlib has taken every byte, so no pointer into
      // the caller's buffer is needed after the call.
      if (consumed == input.size()) return GzipStatus::kOk;  // more input is needed
      const size_t step = std::min(kMaxStep, input.size() - consumed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
      z.avail_in = static_cast<uInt>(step);
      consumed += step;
      any_input_ = true;
    }
    int rc = Z_OK;
    size_t produced = 0;
    const uInt before = z.avail_in;
    if (!Step(sink, &rc, &produced)) return status_;
    // Without this check, a step that neither consumes nor produces anything would repeat forever.
    if (rc == Z_BUF_ERROR && produced == 0 && z.avail_in == before) {
      status_ = GzipStatus::kCorrupt;  // no way forward with input and room at hand
      return status_;
    }
  }
}

GzipStatus GzipInflater::Finish(const Sink& sink) {
  if (status_ != GzipStatus::kOk) return status_;
  // Output zlib still holds (its last block filled the buffer exactly) comes out now.
  while (any_input_ && !member_done_) {
    int rc = Z_OK;
    size_t produced = 0;
    if (!Step(sink, &rc, &produced)) return status_;
    // Nothing more came out and the member is still open, so zlib is waiting for input that will
    // not come.
    if (rc != Z_STREAM_END && produced == 0) break;
  }
  if (!member_done_) status_ = GzipStatus::kTruncated;  // the input ends inside a member (or is empty)
  return status_;
}

GzipStatus GzipDecompress(std::string_view input, size_t max_output, std::string& output) {
  output.clear();
  std::string out;
  GzipInflater inflater(max_output);
  const GzipInflater::Sink append = [&out](const char* data, size_t size) {
    out.append(data, size);
    return true;
  };
  GzipStatus status = inflater.Feed(input, append);
  if (status == GzipStatus::kOk) status = inflater.Finish(append);
  if (status == GzipStatus::kOk) output = std::move(out);
  return status;
}

}  // namespace wnetutils
