// The HTTP client's response reader over an in-memory connection: any bytes must give a response
// or a clear error within the reader's bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "wbtls/http.h"
#include "wbtls/io/socket_error.h"

namespace {

// Hands out the input in reads of at most the asked size, then the end of data.
class MemorySocket : public wbtls::io::ISocket {
 public:
  explicit MemorySocket(std::string data) : data_(std::move(data)) {}
  wbtls::ErrorOrResult<size_t> Read(void* buffer, size_t size) override {
    if (offset_ >= data_.size()) return wbtls::io::MakeEOFError();
    size_t n = std::min(size, data_.size() - offset_);
    std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  wbtls::ErrorOrResult<size_t> Write(const void*, size_t size) override { return size; }
  void Close() override {}
  wbtls::io::SocketHandle FD() const override { return wbtls::io::kInvalidSocket; }
  wbtls::Status Adopt(wbtls::io::SocketHandle) override { return wbtls::OkStatus(); }
  wbtls::io::SocketHandle Release() override { return wbtls::io::kInvalidSocket; }
  wbtls::Status Attach(wbtls::io::SocketHandle) override { return wbtls::OkStatus(); }
  std::string Address() const override { return "memory"; }
  wbtls::Status SetIOMode(int32_t) override { return wbtls::OkStatus(); }
  void Shutdown() override {}

 private:
  std::string data_;
  size_t offset_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySocket socket(std::string(reinterpret_cast<const char*>(data), size));
  auto response = wbtls::http::ReadResponse(socket, std::nullopt);
  if (response.Ok() && response.Value().body.size() > wbtls::http::kMaxBodyBytes) __builtin_trap();
  return 0;
}
