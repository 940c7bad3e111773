// gzip bodies and downloads as servers send them: the output never passes its bound, a failure
// leaves no output, and decoding in pieces (as downloads are decoded) gives exactly what decoding
// the whole does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wnetutils/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = static_cast<size_t>(data[0]) * 1024 + data[1];
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string whole;
  const wnetutils::GzipStatus status = wnetutils::GzipDecompress(input, limit, whole);
  if (whole.size() > limit) __builtin_trap();
  if (status != wnetutils::GzipStatus::kOk && !whole.empty()) __builtin_trap();

  std::string pieces;
  wnetutils::GzipInflater inflater(limit);
  const wnetutils::GzipInflater::Sink append = [&pieces](const char* bytes, size_t n) {
    pieces.append(bytes, n);
    return true;
  };
  const size_t cut = data[1] % 61 + 1;
  wnetutils::GzipStatus streamed = wnetutils::GzipStatus::kOk;
  for (size_t pos = 0; pos < input.size() && streamed == wnetutils::GzipStatus::kOk; pos += cut) {
    streamed = inflater.Feed(input.substr(pos, cut), append);
    if (pieces.size() > limit || inflater.total_out() != pieces.size()) __builtin_trap();
  }
  if (streamed == wnetutils::GzipStatus::kOk) streamed = inflater.Finish(append);
  if (pieces.size() > limit) __builtin_trap();
  if (streamed != status) __builtin_trap();
  if (status == wnetutils::GzipStatus::kOk && pieces != whole) __builtin_trap();
  return 0;
}
