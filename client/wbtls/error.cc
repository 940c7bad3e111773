/*
 * Composes the texts of the SSL error classes and offers factories that return them as shared
 * pointers. Constructing any SSL error, certificate and socket ones included, also takes one entry
 * from the calling thread's OpenSSL queue, so the object should be made on the failing thread
 * before other OpenSSL calls disturb that queue.
 */
#include "wbtls/error.h"

#include <openssl/err.h>

#include "wbtls/io/socket_error.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

// Takes the earliest entry off OpenSSL's error queue of this thread and renders it as the
// " desc: ..." suffix; empty when the queue is empty.
std::string TakeQueuedDescription() {
  // Later entries stay queued, so a second error built right afterwards would describe the next
  // one.
  unsigned long err = ERR_get_error();
  if (err == 0) return std::string();
  char buf[256] = {};
  // Cuts a long text to fit the buffer and terminates it.
  ERR_error_string_n(err, buf, sizeof(buf));
  return std::string(" desc: ") + buf;
}

std::string ComposeSSLMessage(int32_t code, const std::string& prefix) {
  // Prefixes bring their own punctuation: "ssl library error:" with code 1 and an empty queue
  // gives "ssl library error: code: SSL_ERROR_SSL".
  std::string msg = prefix + " code: " + SSLErrorName(code);
  return msg + TakeQueuedDescription();
}

}  // namespace

// The numbers are the results of SSL_get_error. An unlisted one keeps its value in the text, so 42
// becomes "SSL_ERROR(42)".
std::string SSLErrorName(int32_t code) {
  switch (code) {
    case 0: return "SSL_ERROR_NONE";
    case 1: return "SSL_ERROR_SSL";
    case 2: return "SSL_ERROR_WANT_READ";
    case 3: return "SSL_ERROR_WANT_WRITE";
    case 4: return "SSL_ERROR_WANT_X509_LOOKUP";
    case 5: return "SSL_ERROR_SYSCALL";
    case 6: return "SSL_ERROR_ZERO_RETURN";
    case 7: return "SSL_ERROR_WANT_CONNECT";
    case 8: return "SSL_ERROR_WANT_ACCEPT";
    case 9: return "SSL_ERROR_WANT_ASYNC";
    case 10: return "SSL_ERROR_WANT_ASYNC_JOB";
    default: return "SSL_ERROR(" + std::to_string(code) + ")";
  }
}

SSLError::SSLError(int32_t code) : SSLError(code, "ssl library error:") {}

SSLError::SSLError(int32_t code, const std::string& prefix)
    : Error(ComposeSSLMessage(code, prefix)), code_(code) {}

// Code 0 stands in because no SSL_get_error result is involved, so the message still reads "code:
// SSL_ERROR_NONE" after the text.
CertificateError::CertificateError(const std::string& text) : SSLError(0, "certificate error: " + text) {}

SSLSocketError::SSLSocketError(int32_t code) : SSLError(code, "tls socket exception: ") {}

// Unlike the SSL factories below, this leaves the OpenSSL queue untouched.
ErrorPtr MakeError(std::string text) { return std::make_shared<Error>(std::move(text)); }
ErrorPtr MakeSSLError(int32_t code) { return std::make_shared<SSLError>(code); }
ErrorPtr MakeSSLError(int32_t code, const std::string& prefix) {
  return std::make_shared<SSLError>(code, prefix);
}
ErrorPtr MakeCertificateError(const std::string& text) { return std::make_shared<CertificateError>(text); }
ErrorPtr MakeSSLSocketError(int32_t code) { return std::make_shared<SSLSocketError>(code); }

}  // namespace wbtls

namespace wbtls {

// The code of any code-bearing error class of the library.
std::optional<int32_t> CodeOf(const ErrorPtr& error) {
  // The first matching class supplies the code. An error of none of these classes gives nullopt,
  // which callers must tell apart from a real code 0.
  if (auto e = ErrorAs<VerifierError>(error)) return e->Code();
  if (auto e = ErrorAs<SSLError>(error)) return e->Code();
  if (auto e = ErrorAs<io::SocketError>(error)) return e->Code();
  return std::nullopt;
}

}  // namespace wbtls
