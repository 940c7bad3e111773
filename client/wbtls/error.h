// Errors of the TLS library.
//
// Every failure of the library is a `wbtls::Error` (or a subclass) held through a shared pointer.
// An error is immutable after construction, so it can be shared between results, logs and the
// objects that keep a last error, and read from any thread. Code-bearing errors (`SSLError` and
// its subclasses, `io::SocketError`, `VerifierError`) add a signed 32-bit code; a plain `Error`
// has none (`CodeOf` answers for any error).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wbtls {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  virtual ~Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  // A copy of the message.
  virtual std::string Message() const { return message_; }

 private:
  const std::string message_;
};

using ErrorPtr = std::shared_ptr<Error>;

// An OpenSSL failure. `code` is an `SSL_get_error` value, or 0 where none exists. Building one
// consumes the earliest entry of OpenSSL's per-thread error queue and appends its text as
// " desc: <text>".
class SSLError : public Error {
 public:
  // "ssl library error: code: NAME[ desc: ...]"
  explicit SSLError(int32_t code);
  // prefix + " code: NAME[ desc: ...]"
  SSLError(int32_t code, const std::string& prefix);
  int32_t Code() const { return code_; }

 private:
  const int32_t code_;
};

// A certificate that could not be read or encoded: "certificate error: <text> code: SSL_ERROR_NONE".
class CertificateError : public SSLError {
 public:
  explicit CertificateError(const std::string& text);
};

// A failure of the TLS layer of a socket: "tls socket exception:  code: NAME[ desc: ...]".
class SSLSocketError : public SSLError {
 public:
  explicit SSLSocketError(int32_t code);
};

// The text name of an OpenSSL SSL error code ("SSL_ERROR_WANT_READ", or "SSL_ERROR(<n>)").
std::string SSLErrorName(int32_t code);

// The code of a code-bearing error; nothing for a plain `Error` or an empty pointer.
std::optional<int32_t> CodeOf(const ErrorPtr& error);

// Type test: the error as a shared pointer to E, or empty when it is not an E.
template <typename E>
std::shared_ptr<E> ErrorAs(const ErrorPtr& error) {
  return std::dynamic_pointer_cast<E>(error);
}
template <typename E>
bool ErrorIs(const ErrorPtr& error) {
  return dynamic_cast<const E*>(error.get()) != nullptr;
}

// Factories: each returns the new error already shared.
ErrorPtr MakeError(std::string text);
ErrorPtr MakeSSLError(int32_t code);
ErrorPtr MakeSSLError(int32_t code, const std::string& prefix);
ErrorPtr MakeCertificateError(const std::string& text);
ErrorPtr MakeSSLSocketError(int32_t code);

}  // namespace wbtls
