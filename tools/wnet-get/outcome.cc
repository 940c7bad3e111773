#include "outcome.h"

#include "exit_codes.h"
#include "wNet/filexfer/download/download_interrupt_reasons.h"
#include "wNet/filexfer/upload/upload_protocol.h"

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

// libcurl's failure: its code, its text (the verifier's reason for a refused certificate).
ExitDecision CurlFailure(const TransferReport& r) {
  ExitDecision d;
  d.code = r.curl_code;
  if (r.curl_code == kCurlWriteError &&
      (r.target.kind == OutputKind::kLibraryFile || r.target.kind == OutputKind::kDownload)) {
    d.message = WithCode(r.curl_code, "cannot write " + r.target.path + ": the download could not be put in place");
  } else if (r.curl_code == kCurlPeerCertificate && !r.cert_reason.empty()) {
    d.message = WithCode(r.curl_code, "SSL certificate problem: " + r.cert_reason + ": " + r.url);
  } else {
    d.message = WithCode(r.curl_code, (r.curl_text.empty() ? std::string("libcurl error") : r.curl_text) + ": " + r.url);
  }
  return d;
}

// The download reasons that mean the file could not be written, with what the error line says.
struct FileReason {
  wXfer::DownloadInterruptReason reason;
  const char* text;
};
constexpr FileReason kFileReasons[] = {
    {wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_FAILED, "the file could not be written"},
    {wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED, "Permission denied"},
    {wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE, "No space left on device"},
    {wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_NAME_TOO_LONG, "File name too long"},
    {wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_TOO_LARGE, "File too large"},
    {wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_TRANSIENT_ERROR, "the file could not be written for now"},
    {wXfer::DOWNLOAD_INTERRUPT_REASON_FILE_PATH_EMPTY, "no file name"},
    {wXfer::DOWNLOAD_INTERRUPT_REASON_CURL_WRITE_ERROR, "the received bytes could not be stored"},
};

// A download through the file-transfer manager, by its interrupt reason in curl's habits: 3 a URL
// it cannot be set up for, 28 a stall, 18 a body cut short, 23 a file (or stdout) that cannot be
// written, libcurl's own code for a transfer that failed in libcurl, 22 an answer of 400 or above
// (into a file with or without -f: the file cannot hold the answer; to stdout only with -f, else
// the answer's body goes to stdout as curl writes it), 1 anything else. A failed download into a
// file leaves the target as it was; what a stream already wrote to stdout stays there.
ExitDecision DecideDownload(const TransferReport& r) {
  ExitDecision d;
  const bool toStdout = r.target.kind == OutputKind::kStdoutDownload;
  if (!r.write_error.empty()) {
    d.code = kExitWriteError;
    d.message = WithCode(d.code, r.write_error);
    return d;
  }
  const auto reason = static_cast<wXfer::DownloadInterruptReason>(r.download_reason);
  if (reason == wXfer::DOWNLOAD_INTERRUPT_REASON_NONE) return d;
  const std::string untouched = toStdout ? std::string() : "; nothing was written to " + r.target.path;
  for (const FileReason& file : kFileReasons) {
    if (file.reason == reason) {
      d.code = kExitWriteError;
      d.message = WithCode(d.code, "cannot write " + r.target.Name() + ": " + file.text);
      return d;
    }
  }
  if (reason == wXfer::DOWNLOAD_INTERRUPT_REASON_URL_REQUEST_CONFIG_FAILURE) {
    d.code = kExitBadUrl;
    d.message = WithCode(d.code, "the download cannot be made for this URL: " + r.url);
  } else if (reason == wXfer::DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT) {
    d.code = kExitTimedOut;
    d.message = WithCode(d.code, "the download stalled: " + r.url + untouched);
  } else if (reason == wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH) {
    d.code = kExitPartialFile;
    d.message = WithCode(d.code, "Transferred a partial file: " + r.url + untouched);
  } else if (r.curl_code != 0) {
    d = CurlFailure(r);
    d.message += untouched;
  } else if (r.http_status >= kFirstErrorStatus && toStdout && !r.fail_on_http_error) {
    d.write_body = true;  // the error answer, as curl shows it
  } else if (r.http_status >= kFirstErrorStatus) {
    d.code = kExitHttpError;
    d.message = WithCode(d.code, "The requested URL returned error: " + std::to_string(r.http_status) + ": " + r.url +
                                     untouched);
  } else {
    d.code = kExitOtherFailure;
    d.message = (toStdout ? std::string("the download to stdout") : "the download into " + r.target.path) +
                " failed: " + wXfer::DownloadInterruptReasonToString(reason);
  }
  return d;
}

constexpr int kStatusTooLarge = 413;

// A -T upload by the engine's error code, in curl's habits: 3 a URL it cannot upload to, 26 a
// source missing, unreadable or changed while it was sent, 63 a file over the upload limit,
// libcurl's own code for a transfer that failed in libcurl, and a server's refusal as an answer
// (22 with -f; without it, 0 and the answer is written, as curl does); 1 anything else.
ExitDecision DecideUpload(const TransferReport& r) {
  ExitDecision d;
  const std::string text = r.upload_message.empty() ? std::string() : ": " + r.upload_message;
  if (r.upload_error == 0) {
    d.write_body = true;
    return d;
  }
  switch (r.upload_error) {
    case wXfer::kUploadInvalidUrl:
      d.code = kExitBadUrl;
      d.message = WithCode(d.code, "the upload cannot be made to this URL: " + r.url);
      return d;
    case wXfer::kUploadNotFound:
    case wXfer::kUploadSourceChanged:
    case wXfer::kUploadSourceUnreadable:
      if (r.http_status == 0 || r.upload_error != wXfer::kUploadNotFound) {
        d.code = kExitReadError;
        d.message = WithCode(d.code, "cannot read " + r.upload_file + (text.empty() ? ": no such file" : text));
        return d;
      }
      break;
    case wXfer::kUploadFileTooLarge:
      if (r.http_status != kStatusTooLarge) {
        d.code = kExitFileTooLarge;
        d.message = WithCode(d.code, "cannot upload " + r.upload_file + text);
        return d;
      }
      break;
    default:
      break;
  }
  if (r.curl_code != 0) return CurlFailure(r);
  if (r.http_status >= kFirstErrorStatus) {
    if (!r.fail_on_http_error) {
      d.write_body = true;
      return d;
    }
    d.code = kExitHttpError;
    d.message = WithCode(d.code, "The requested URL returned error: " + std::to_string(r.http_status) + ": " + r.url);
    return d;
  }
  d.code = kExitOtherFailure;
  d.message = "the upload of " + r.upload_file + " failed (code " + std::to_string(r.upload_error) + ")" + text;
  return d;
}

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
  if (r.stop_signal != 0) {
    d.code = kExitSignalBase + r.stop_signal;
    if (r.upload) {
      // Only a run with -C - records its upload under the key a later -C - run derives.
      d.message = "interrupted: the upload of " + r.upload_file +
                  (r.upload_continuable ? " is paused (-C - continues it)"
                                        : " is paused (started without -C -, so the next run starts it over)");
      return d;
    }
    d.message = "stopped by signal " + std::to_string(r.stop_signal);
    if (r.target.kind == OutputKind::kDownload) {
      d.message += "; what arrived stays in " + r.target.path + ".crdownload for a later -C -";
    }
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
  if (r.target.kind == OutputKind::kDownload || r.target.kind == OutputKind::kStdoutDownload) return DecideDownload(r);
  if (r.upload) return DecideUpload(r);
  if (r.curl_code != 0) return CurlFailure(r);
  const bool answered = r.http_status >= kFirstStatus && r.http_status <= kLastStatus;
  if (!answered) {
    // The request ended without a transfer error and without an answer: it never went out.
    d.code = toFile ? kExitWriteError : kExitNoLibrary;
    d.message = toFile ? WithCode(kExitWriteError, "cannot write " + r.target.path + ": the download could not start")
                       : "the request failed before it was sent (code " + std::to_string(r.failure_code) +
                             "): " + r.url;
    return d;
  }
  if ((r.fail_on_http_error || toFile) && r.http_status >= kFirstErrorStatus) {
    // A file cannot hold the error answer (the library keeps no such body), so it fails as with -f.
    d.code = kExitHttpError;
    d.message = WithCode(kExitHttpError, "The requested URL returned error: " + std::to_string(r.http_status) + ": " + r.url);
    if (toFile) d.message += "; nothing was written to " + r.target.path;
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
