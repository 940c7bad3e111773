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
    size_t step = std::min(kMaxStep, input.size() - consumed);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
    stream.avail_in = static_cast<uInt>(step);
    bool last = consumed + step == input.size();
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      size_t old_size = out.size();
      out.resize(old_size + kOutputBlock);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + old_size);
      stream.avail_out = static_cast<uInt>(kOutputBlock);
      rc = deflate(&stream, flush);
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

GzipStatus GzipDecompress(std::string_view input, size_t max_output, std::string& output) {
  output.clear();
  if (input.empty()) return GzipStatus::kTruncated;
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return GzipStatus::kInternal;

  std::string out;
  size_t consumed = 0;  // input bytes handed to zlib and used
  GzipStatus status = GzipStatus::kOk;
  bool member_done = false;
  while (true) {
    if (stream.avail_in == 0) {
      if (consumed == input.size()) {
        // Input is over: fine only between members.
        if (!member_done) status = GzipStatus::kTruncated;
        break;
      }
      size_t step = std::min(kMaxStep, input.size() - consumed);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + consumed));
      stream.avail_in = static_cast<uInt>(step);
      consumed += step;
    }
    if (member_done) {
      // More bytes after a finished member: they must start another member.
      if (inflateReset(&stream) != Z_OK) {
        status = GzipStatus::kInternal;
        break;
      }
      member_done = false;
    }
    // Never let zlib write past the caller's limit; one spare byte tells "exactly at the limit"
    // from "beyond it".
    size_t room = max_output - std::min(max_output, out.size());
    size_t block = std::min(kOutputBlock, room + 1);
    size_t old_size = out.size();
    out.resize(old_size + block);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + old_size);
    stream.avail_out = static_cast<uInt>(block);
    int rc = inflate(&stream, Z_NO_FLUSH);
    out.resize(old_size + block - stream.avail_out);
    if (out.size() > max_output) {
      status = GzipStatus::kTooLarge;
      break;
    }
    if (rc == Z_STREAM_END) {
      member_done = true;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
      // zlib needs more input: the top of the loop feeds it or reports the truncation.
      continue;
    }
    status = rc == Z_MEM_ERROR ? GzipStatus::kInternal : GzipStatus::kCorrupt;
    break;
  }
  inflateEnd(&stream);
  if (status == GzipStatus::kOk) output = std::move(out);
  return status;
}

}  // namespace wnetutils
