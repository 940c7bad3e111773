/*
 * Builds the socket layer's error objects and sorts raw system numbers into the classes that
 * callers test for. ErrorFromSystemNumber makes that choice, the Make functions allocate the
 * objects, and the SocketError constructors compose the message once, at creation. Message text
 * comes from SystemErrorText, which serialises access to strerror.
 */
#include "wbtls/io/socket_error.h"

#include <cerrno>
#include <cstring>
#include <mutex>

namespace wbtls::io {
namespace {

std::mutex& StrerrorMutex() {
  static std::mutex mutex;
  return mutex;
}

// Windows numbers that the stored codes and the mapping still accept.
constexpr int kWsaWouldBlock = 10035;
constexpr int kWsaInProgress = 10036;
constexpr int kWsaConnAborted = 10053;
constexpr int kWsaConnReset = 10054;

// The printed code and the number that selects the system text can differ: an in-progress error
// prints code 112 but takes the text of EINPROGRESS.
std::string Compose(int32_t code, int sys_errno, const std::string* text) {
  std::string msg = text ? "socket error msg: " + *text + " code: " : std::string("socket error: code: ");
  return msg + std::to_string(code) + " error: " + SystemErrorText(sys_errno);
}

}  // namespace

std::string SystemErrorText(int number) {
  std::lock_guard<std::mutex> lock(StrerrorMutex());
  const char* text = std::strerror(number);
  // The text is copied while the lock is held, because a later strerror call may overwrite its
  // buffer.
  return text ? std::string(text) : std::string();
}

SocketError::SocketError(int32_t code) : Error(Compose(code, code, nullptr)), code_(code) {}
SocketError::SocketError(int32_t code, const std::string& text) : Error(Compose(code, code, &text)), code_(code) {}
SocketError::SocketError(int32_t code, int sys_errno, std::nullptr_t)
    : Error(Compose(code, sys_errno, nullptr)), code_(code) {}

WillBlockSocketError::WillBlockSocketError() : SocketError(kCode, EAGAIN, nullptr) {}
InProgressSocketError::InProgressSocketError() : SocketError(kCode, EINPROGRESS, nullptr) {}

ErrorPtr MakeSocketError(int32_t code) { return std::make_shared<SocketError>(code); }
ErrorPtr MakeSocketError(int32_t code, const std::string& text) { return std::make_shared<SocketError>(code, text); }
ErrorPtr MakeWillBlockSocketError() { return std::make_shared<WillBlockSocketError>(); }
ErrorPtr MakeInProgressSocketError() { return std::make_shared<InProgressSocketError>(); }
ErrorPtr MakeTimeoutError() { return std::make_shared<TimeoutError>(); }
ErrorPtr MakeEOFError() { return std::make_shared<EOFError>(); }

ErrorPtr ErrorFromSystemNumber(int number) {
  if (number == EAGAIN || number == EWOULDBLOCK || number == kWsaWouldBlock) return MakeWillBlockSocketError();
  if (number == EINPROGRESS || number == kWsaInProgress) return MakeInProgressSocketError();
  // A lost connection becomes end of file, so read loops finish as they do after an orderly close.
  // ECONNREFUSED, for example, matches no case and keeps its number in a SocketError.
  if (number == ECONNABORTED || number == ECONNRESET || number == kWsaConnAborted || number == kWsaConnReset) {
    return MakeEOFError();
  }
  return MakeSocketError(number);
}

}  // namespace wbtls::io
