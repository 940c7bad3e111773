#include "outcome.h"

#include "exit_codes.h"

namespace wnet_get {
namespace {

constexpr int kCurlWriteError = 23;       // CURLE_WRITE_ERROR
constexpr int kCurlPeerCertificate = 60;  // CURLE_PEER_FAILED_VERIFICATION
constexpr int kFirstStatus = 100;
constexpr int kLastStatus = 599;
constexpr int kFirstErrorStatus = 400;
constexpr int kStatusOk = 200;
constexpr int kStatusCreated = 201;  // the two statuses after which the library keeps a download

std::string WithCode(int code, const std::string& text) {
  std::string line = "(";
  line += std::to_string(code);
  line += ") ";
  line += text;
  return line;
}

// The certificate verifier's error codes and what they mean.
struct CertificateCode {
  const char* code;
  const char* text;
};
constexpr CertificateCode kCertificateCodes[] = {
    {"1", "hostname mismatch"},
    {"2", "certificate revoked"},
    {"3", "OCSP failure"},
    {"4", "certificate transparency policy failed"},
    {"5", "certificate expired"},
    {"6", "untrusted issuer"},
    {"7", "invalid certificate purpose"},
    {"8", "missing certificate, unable to build chain locally"},
    {"100", "certificate verification failed"},
};

}  // namespace

ExitDecision DecideExit(const TransferReport& r) {
  ExitDecision d;
  const bool toFile = r.target.kind == OutputKind::kLibraryFile;
  const std::string limit =
      r.max_time_seconds > 0 ? " within --max-time " + std::to_string(r.max_time_seconds) + " s" : std::string();
  if (r.refused) {
    d.code = kExitNoLibrary;
    d.message = "the library refused the request for " + r.url;
    return d;
  }
  if (!r.delivered) {
    d.code = kExitTimedOut;
    d.message = WithCode(kExitTimedOut, "the transfer did not finish" + limit + ": " + r.url);
    return d;
  }
  if (r.over_time) {
    d.code = kExitTimedOut;
    d.message = WithCode(kExitTimedOut, "Timeout was reached: the transfer did not finish" + limit + ": " + r.url);
    return d;
  }
  if (r.curl_code != 0) {
    d.code = r.curl_code;
    if (r.curl_code == kCurlWriteError && toFile) {
      d.message = WithCode(r.curl_code, "cannot write " + r.target.path + ": the download could not be put in place");
    } else if (r.curl_code == kCurlPeerCertificate && !r.cert_reason.empty()) {
      d.message = WithCode(r.curl_code, "SSL certificate problem: " + r.cert_reason + ": " + r.url);
    } else {
      d.message = WithCode(r.curl_code, (r.curl_text.empty() ? std::string("libcurl error") : r.curl_text) + ": " + r.url);
    }
    return d;
  }
  const bool answered = r.http_status >= kFirstStatus && r.http_status <= kLastStatus;
  if (!answered) {
    // The request ended without a transfer error and without an answer: it never went out.
    d.code = toFile ? kExitWriteError : kExitNoLibrary;
    d.message = toFile ? WithCode(kExitWriteError, "cannot write " + r.target.path + ": the download could not start")
                       : "the request failed before it was sent (code " + std::to_string(r.failure_code) +
                             "): " + r.url;
    return d;
  }
  if (r.fail_on_http_error && r.http_status >= kFirstErrorStatus) {
    d.code = kExitHttpError;
    d.message = WithCode(kExitHttpError, "The requested URL returned error: " + std::to_string(r.http_status) + ": " + r.url);
    return d;
  }
  if (toFile) {
    if (r.http_status != kStatusOk && r.http_status != kStatusCreated) {
      // The library keeps a download only after those two statuses; the answer is not lost silently.
      d.message = "the server answered " + std::to_string(r.http_status) + "; nothing was written to " + r.target.path;
      return d;
    }
    if (!r.download_placed) {
      d.code = kExitWriteError;
      d.message = WithCode(kExitWriteError, "cannot write " + r.target.path + ": the download was not put in place");
    }
    return d;
  }
  d.write_body = true;
  return d;
}

std::string CertificateProblem(const std::string& code) {
  for (const CertificateCode& known : kCertificateCodes) {
    if (code == known.code) return known.text;
  }
  return code.empty() ? std::string() : "certificate verifier error " + code;
}

}  // namespace wnet_get
