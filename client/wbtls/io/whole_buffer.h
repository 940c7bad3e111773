// Reads and writes of whole buffers over the I/O interfaces, honouring would-block and deadlines.
// Waits poll in 100 ms slices so a deadline is noticed within about 100 ms. They run on the
// caller's thread and hold no locks.
#pragma once

#include <optional>
#include <string>

#include "wbtls/io/deadline.h"
#include "wbtls/io/io.h"
#include "wbtls/result.h"

namespace wbtls::io {

// One read of at most n bytes.
ErrorOrResult<std::string> ReadUpTo(IReader& reader, size_t n);
// Everything until the end of data.
ErrorOrResult<std::string> ReadAll(IReader& reader, const std::optional<Deadline>& deadline = std::nullopt);
// Until n bytes are gathered or the data ends.
ErrorOrResult<std::string> ReadFull(IReader& reader, size_t n, const std::optional<Deadline>& deadline = std::nullopt);
// One successful read of at most n bytes before the deadline (non-blocking readers only).
ErrorOrResult<std::string> ReadWithDeadline(IReader& reader, size_t n, const Deadline& deadline);
// Every byte of `data`. A write that moves nothing while data remains is an error.
Status WriteAll(IWriter& writer, const std::string& data, const std::optional<Deadline>& deadline = std::nullopt);
// A deadline needs a non-blocking object: "timeout unsupported on blocking i/o".
Status CheckDeadlineSupported(const IBase& object, const std::optional<Deadline>& deadline);

}  // namespace wbtls::io
