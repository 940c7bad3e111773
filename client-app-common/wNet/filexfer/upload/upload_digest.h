// Digests of an upload's source, over a read function, free of any item, job or file type: the
// whole file's SHA-256 (hex) within a stop flag and a time budget, and the Base64 SHA-1 of a range.
// The caller supplies the bytes (a FILE*, a `commuter_file_t`, a memory block), so the upload engine
// and the commuter engine share the loops. Digests go through OpenSSL's EVP interface.
//
// Thread-compatible: a call runs on the caller's thread; the stop flag may be set from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace wXfer {

// Reads up to `size` bytes at the source's current position into `buffer`; answers the bytes read
// (0 at the end) or a negative number on a read error.
using DigestReadFunction = std::function<int64_t(char* buffer, size_t size)>;

enum class DigestStatus {
  kOk,          // the digest covers exactly the bytes asked for
  kStopped,     // the stop flag was set
  kOverBudget,  // the time budget ran out
  kShortRead,   // the source ended before the bytes asked for
  kReadError,   // the read function failed
  kFailed,      // OpenSSL failed, or nothing to digest (size 0 or less, no read function)
};

struct Sha256Budget {
  int64_t max_micros = 10'000'000;           // platform-clock time allowed; 0 or less: unlimited
  int64_t check_every_bytes = 4 * 1048576;  // the clock is read each time this much was read
};

// Reads `size` bytes in blocks of at most 32 KiB and answers their SHA-256 as 64 lower-case hex
// characters in `hex` (emptied unless kOk). `stop` may be null.
[[nodiscard]] DigestStatus Sha256OfSource(const DigestReadFunction& read, int64_t size,
                                          const std::atomic<bool>* stop, const Sha256Budget& budget,
                                          std::string& hex);

// Reads `length` bytes in blocks of at most 64 KiB and answers the standard Base64 of their SHA-1
// (28 characters) in `base64` (emptied unless kOk).
[[nodiscard]] DigestStatus Sha1Base64OfRange(const DigestReadFunction& read, int64_t length, std::string& base64);

}  // namespace wXfer
