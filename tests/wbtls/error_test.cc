/*
 * Pins the texts, numeric codes and type tests of the library's errors, and the result type that
 * carries them. Inputs are OpenSSL error codes, system error numbers and X.509 verify codes; the
 * expected values are written out as literals, so a renumbering or a changed wording fails here.
 * Building an SSLError takes an entry from the thread's OpenSSL error queue, which is why the
 * tests that compare such texts clear that queue first.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "wbtls/error.h"
#include "wbtls/io/socket_error.h"
#include "wbtls/result.h"
#include "wbtls/verifier_errors.h"

namespace wbtls {
namespace {

// Codes 0 to 10 have names. The last two rows, 12 and -1, take the fallback that puts the number
// in brackets.
TEST(WbtlsErrors, SSLErrorNames) {
  struct Case {
    int code;
    const char* name;
  } cases[] = {{0, "SSL_ERROR_NONE"},          {1, "SSL_ERROR_SSL"},          {2, "SSL_ERROR_WANT_READ"},
               {3, "SSL_ERROR_WANT_WRITE"},    {4, "SSL_ERROR_WANT_X509_LOOKUP"}, {5, "SSL_ERROR_SYSCALL"},
               {6, "SSL_ERROR_ZERO_RETURN"},   {7, "SSL_ERROR_WANT_CONNECT"},  {8, "SSL_ERROR_WANT_ACCEPT"},
               {9, "SSL_ERROR_WANT_ASYNC"},    {10, "SSL_ERROR_WANT_ASYNC_JOB"}, {12, "SSL_ERROR(12)"},
               {-1, "SSL_ERROR(-1)"}};
  for (const auto& c : cases) EXPECT_EQ(SSLErrorName(c.code), c.name) << c.code;
}

TEST(WbtlsErrors, SSLErrorConsumesOneQueueEntry) {
  // Loads the reason strings. Without them OpenSSL would describe an entry by its number, and the
  // searches for readable text below would fail.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  ERR_clear_error();
  // With an empty queue the text ends after the code's name; the "desc:" part appears only when
  // there is an entry to describe.
  SSLError plain(5);
  EXPECT_EQ(plain.Message(), "ssl library error: code: SSL_ERROR_SYSCALL");
  EXPECT_EQ(plain.Code(), 5);

  // The queue hands out its oldest entry first, so `first` gets the verify failure and `second`
  // the version error, whatever code each is built with.
  ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
  ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
  SSLError first(5);
  EXPECT_EQ(first.Message().rfind("ssl library error: code: SSL_ERROR_SYSCALL desc: ", 0), 0u);
  EXPECT_NE(first.Message().find("certificate verify failed"), std::string::npos);
  // Peeking does not remove the entry, so it is still there for the next SSLError.
  EXPECT_NE(ERR_peek_error(), 0u);  // one entry left
  SSLError second(1);
  EXPECT_NE(second.Message().find("wrong version number"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(WbtlsErrors, PrefixedAndCertificateAndSocketTexts) {
  // An entry left over from another test would add a description to the first texts below, which
  // are compared in full.
  ERR_clear_error();
  EXPECT_EQ(CertificateError("bad").Message(), "certificate error: bad code: SSL_ERROR_NONE");
  EXPECT_EQ(CertificateError("bad").Code(), 0);
  // The two blanks are deliberate in the expected text: no message was given, so nothing stands
  // between the prefix and the code.
  EXPECT_EQ(SSLSocketError(2).Message(), "tls socket exception:  code: SSL_ERROR_WANT_READ");
  // Only the start is compared, because the words after "error: " depend on what the system says
  // about that number.
  EXPECT_EQ(io::SocketError(10061, "T").Message().rfind("socket error msg: T code: 10061 error: ", 0), 0u);
  EXPECT_EQ(io::SocketError(111).Message(), "socket error: code: 111 error: Connection refused");
  EXPECT_EQ(io::TimeoutError().Message(), "operation timed out");
  EXPECT_EQ(io::EOFError().Message(), "end of file");
  EXPECT_EQ(io::WillBlockSocketError().Code(), 11);
  // The class reports 112 as its code even though EINPROGRESS is 115 on Linux, where 112 is
  // EHOSTDOWN. Its text must therefore not be looked up from 112, and the next line checks that it
  // is not.
  EXPECT_EQ(io::InProgressSocketError().Code(), 112);
  EXPECT_EQ(io::InProgressSocketError().Message(), "socket error: code: 112 error: Operation now in progress");
}

TEST(WbtlsErrors, SystemNumberMappingUsesSymbolicErrno) {
  // Each condition is accepted under the platform's errno and under a second, five-digit number:
  // EAGAIN and 10035 give the same class, as do ECONNRESET and 10054. An aborted or reset
  // connection is reported as end of file.
  EXPECT_TRUE(ErrorIs<io::WillBlockSocketError>(io::ErrorFromSystemNumber(EAGAIN)));
  EXPECT_TRUE(ErrorIs<io::WillBlockSocketError>(io::ErrorFromSystemNumber(10035)));
  EXPECT_TRUE(ErrorIs<io::InProgressSocketError>(io::ErrorFromSystemNumber(EINPROGRESS)));
  EXPECT_TRUE(ErrorIs<io::InProgressSocketError>(io::ErrorFromSystemNumber(10036)));
  EXPECT_TRUE(ErrorIs<io::EOFError>(io::ErrorFromSystemNumber(ECONNRESET)));
  EXPECT_TRUE(ErrorIs<io::EOFError>(io::ErrorFromSystemNumber(ECONNABORTED)));
  EXPECT_TRUE(ErrorIs<io::EOFError>(io::ErrorFromSystemNumber(10054)));
  // 112 is EHOSTDOWN on this platform: an ordinary socket error, not "in progress".
  auto down = io::ErrorFromSystemNumber(EHOSTDOWN);
  EXPECT_FALSE(ErrorIs<io::InProgressSocketError>(down));
  ASSERT_TRUE(ErrorIs<io::SocketError>(down));
  auto refused = ErrorAs<io::SocketError>(io::ErrorFromSystemNumber(ECONNREFUSED));
  ASSERT_TRUE(refused);
  // An errno without a class of its own stays a SocketError and keeps its number, so callers can
  // still tell such errors apart.
  EXPECT_EQ(refused->Code(), ECONNREFUSED);
}

// Each kind has one code. All OCSP failures share code 3 and differ only in the text: reasons 0 to
// 3 have names, and 7 falls through to "misc error".
TEST(WbtlsErrors, VerifierErrorCodesAndMessages) {
  struct Case {
    ErrorPtr error;
    int code;
    const char* message;
  } cases[] = {
      {MakeHostnameError(), 1, "hostname mismatch"},
      {MakeRevokedError(), 2, "certificate revoked"},
      {MakeOCSPError(2), 3, "OCSP failure: expired"},
      {MakeOCSPError(0, "code: 2148081683"), 3, "OCSP failure: malformed (code: 2148081683)"},
      {MakeOCSPError(1), 3, "OCSP failure: invalid sig"},
      {MakeOCSPError(3), 3, "OCSP failure: muststaple"},
      {MakeOCSPError(7), 3, "OCSP failure: misc error"},
      {MakeCTError(), 4, "certificate transparency policy failed"},
      {MakeExpiredError(), 5, "certificate expired"},
      {MakeUntrustedIssuerError(), 6, "untrusted issuer"},
      {MakeInvalidPurposeError(), 7, "invalid certificate purpose"},
      {MakeMissingCertError(), 8, "missing certificate, unable to build chain locally"},
      {MakeVerifierError(100, "generic"), 100, "generic"},
      {MakeVerifierError(100, std::string("generic2")), 100, "generic2"},
  };
  for (const auto& c : cases) {
    auto verr = ErrorAs<VerifierError>(c.error);
    ASSERT_TRUE(verr) << c.message;
    EXPECT_EQ(verr->Code(), c.code);
    EXPECT_EQ(verr->Message(), c.message);
    // CodeOf reads the code from the general error pointer and has to agree with the typed object.
    EXPECT_EQ(CodeOf(c.error), c.code);
  }
  EXPECT_TRUE(ErrorAs<OCSPError>(MakeOCSPError(1))->IsInvalidSig());
  EXPECT_FALSE(ErrorAs<OCSPError>(MakeOCSPError(7))->IsInvalidSig());
  EXPECT_FALSE(ErrorIs<VerifierError>(MakeError("plain")));
  // No value, instead of 0, for an error that does not come from the verifier.
  EXPECT_FALSE(CodeOf(MakeError("plain")).has_value());
}

// Several OpenSSL codes fold into one verifier code: expired and not yet valid both give 5, and
// both self-signed cases give 6.
TEST(WbtlsErrors, X509VerifyCodeMapping) {
  EXPECT_EQ(CodeOf(ErrorFromX509VerifyCode(X509_V_ERR_CERT_HAS_EXPIRED)), 5);
  EXPECT_EQ(CodeOf(ErrorFromX509VerifyCode(X509_V_ERR_CERT_NOT_YET_VALID)), 5);
  EXPECT_EQ(CodeOf(ErrorFromX509VerifyCode(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)), 6);
  EXPECT_EQ(CodeOf(ErrorFromX509VerifyCode(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)), 6);
  EXPECT_EQ(CodeOf(ErrorFromX509VerifyCode(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)), 8);
  EXPECT_EQ(CodeOf(ErrorFromX509VerifyCode(X509_V_ERR_INVALID_PURPOSE)), 7);
  // A code without a mapping becomes the generic 100, with OpenSSL's text and number kept in the
  // message. Revocation reported this way takes that path too, so it does not get the 2 of
  // MakeRevokedError.
  auto other = ErrorFromX509VerifyCode(X509_V_ERR_CERT_REVOKED);
  EXPECT_EQ(CodeOf(other), 100);
  EXPECT_EQ(other->Message(), "certificate revoked (code: 23)");
}

// A result is either a value or an error, and GetError() is null when it holds a value.
TEST(WbtlsErrors, ResultHoldsOneAlternative) {
  ErrorOrResult<std::string> value(std::string("x"));
  EXPECT_TRUE(value.Ok());
  EXPECT_EQ(value.Value(), "x");
  EXPECT_FALSE(value.GetError());
  ErrorOrResult<std::string> error(MakeError("e"));
  EXPECT_TRUE(error.IsError());
  EXPECT_EQ(error.GetError()->Message(), "e");
  // A null error never makes a result that claims success.
  ErrorOrResult<int> null_error(ErrorPtr{});
  EXPECT_TRUE(null_error.IsError());
  // A default-constructed Status means success.
  Status ok;
  EXPECT_TRUE(ok.Ok());
}

}  // namespace
}  // namespace wbtls
