/*
 * Turns single reads and writes, which may move fewer bytes than asked, into operations on whole
 * strings. Each loop repeats the call, waits after a would-block result and returns other errors
 * to the caller; in the read-all and read-full loops, end of file completes the result instead.
 * Deadlines are checked between short waits, so they can be overrun by about one slice.
 */
#include "wbtls/io/whole_buffer.h"

#include "wbtls/io/socket_error.h"

namespace wbtls::io {
namespace {

constexpr size_t kReadStep = 4096;
constexpr int64_t kWaitSliceMs = 100;

// Waits after a would-block: 100 ms slices with a deadline, without limit otherwise; then the
// deadline is checked.
template <typename WaitFn>
Status WaitAfterWouldBlock(WaitFn wait, const std::optional<Deadline>& deadline) {
  // A wait that times out reports success, so the slice only limits how long the deadline goes
  // unchecked.
  auto waited = wait(deadline.has_value() ? std::optional<int64_t>(kWaitSliceMs) : std::nullopt);
  if (waited.IsError()) return waited;
  if (deadline.has_value() && deadline->Expired()) return MakeTimeoutError();
  return OkStatus();
}

}  // namespace

ErrorOrResult<std::string> ReadUpTo(IReader& reader, size_t n) {
  std::string buffer(n, '\0');
  auto count = reader.Read(buffer.data(), n);
  if (count.IsError()) return count.GetError();
  // The count is capped at n, so resize can only shorten the buffer and never pads it with zero
  // bytes.
  buffer.resize(count.Value() < n ? count.Value() : n);
  return buffer;
}

ErrorOrResult<std::string> ReadAll(IReader& reader, const std::optional<Deadline>& deadline) {
  std::string result;
  while (true) {
    auto chunk = ReadUpTo(reader, kReadStep);
    if (chunk.Ok()) {
      result += chunk.Value();
      continue;
    }
    ErrorPtr error = chunk.GetError();
    // End of file is the normal way out: a 10000-byte file arrives as 4096, 4096 and 1808 bytes,
    // then this error ends the loop.
    if (ErrorIs<EOFError>(error)) return result;
    if (!ErrorIs<WillBlockSocketError>(error)) return error;
    auto waited = WaitAfterWouldBlock([&](std::optional<int64_t> t) { return reader.WaitRead(t); }, deadline);
    if (waited.IsError()) return waited.GetError();
  }
}

ErrorOrResult<std::string> ReadFull(IReader& reader, size_t n, const std::optional<Deadline>& deadline) {
  std::string result;
  while (result.size() < n) {
    // Only the missing bytes are requested, so nothing past n is taken from the reader. The result
    // may still be shorter than n after end of file or an empty chunk, so callers must compare its
    // size.
    size_t missing = n - result.size();
    auto chunk = ReadUpTo(reader, missing);
    if (chunk.Ok()) {
      result += chunk.Value();
      if (chunk.Value().size() == missing || chunk.Value().empty()) return result;
      continue;
    }
    ErrorPtr error = chunk.GetError();
    if (ErrorIs<EOFError>(error)) return result;
    if (!ErrorIs<WillBlockSocketError>(error)) return error;
    auto waited = WaitAfterWouldBlock([&](std::optional<int64_t> t) { return reader.WaitRead(t); }, deadline);
    if (waited.IsError()) return waited.GetError();
  }
  return result;
}

ErrorOrResult<std::string> ReadWithDeadline(IReader& reader, size_t n, const Deadline& deadline) {
  // A blocking Read might not return in time for the deadline to be checked, so such readers are
  // refused before any byte is taken.
  auto supported = CheckDeadlineSupported(reader, deadline);
  if (supported.IsError()) return supported.GetError();
  std::string buffer(n, '\0');
  while (true) {
    auto count = reader.Read(buffer.data(), n);
    // The first successful read ends the call, even with fewer than n bytes.
    if (count.Ok()) {
      buffer.resize(count.Value() < n ? count.Value() : n);
      return buffer;
    }
    if (!ErrorIs<WillBlockSocketError>(count.GetError())) return count.GetError();
    auto waited = reader.WaitRead(kWaitSliceMs);
    if (waited.IsError()) return waited.GetError();
    if (deadline.Expired()) return MakeTimeoutError();
  }
}

Status WriteAll(IWriter& writer, const std::string& data, const std::optional<Deadline>& deadline) {
  auto supported = CheckDeadlineSupported(writer, deadline);
  if (supported.IsError()) return supported;
  size_t offset = 0;
  while (offset < data.size()) {
    size_t remaining = data.size() - offset;
    auto count = writer.Write(data.data() + offset, remaining);
    if (count.Ok()) {
      // A zero count would leave the offset unchanged and repeat the loop without end.
      if (count.Value() == 0) return MakeError("write moved no bytes with " + std::to_string(remaining) + " left");
      offset += count.Value() < remaining ? count.Value() : remaining;
      continue;
    }
    if (!ErrorIs<WillBlockSocketError>(count.GetError())) return count.GetError();
    // The offset is unchanged after a would-block, so the retry passes the same address and
    // length.
    auto waited = WaitAfterWouldBlock([&](std::optional<int64_t> t) { return writer.WaitWrite(t); }, deadline);
    if (waited.IsError()) return waited;
  }
  return OkStatus();
}

Status CheckDeadlineSupported(const IBase& object, const std::optional<Deadline>& deadline) {
  if (deadline.has_value() && !object.IsNonBlocking()) return MakeError("timeout unsupported on blocking i/o");
  return OkStatus();
}

}  // namespace wbtls::io
