/*
 * Turns a URL into a local file name, and a finished download into an exit code and an error line.
 * Both result functions read the same DownloadOutcome, but the exit code picks one cause by
 * priority while the line adds up what is known.
 */
#include "download_outcome.h"

namespace wnet_get {

namespace {

// Interrupt reasons (the library's download vocabulary) this program tells apart.
constexpr int32_t kReasonFileFailed = 1;
constexpr int32_t kReasonFileAccessDenied = 2;
constexpr int32_t kReasonFileNoSpace = 3;
constexpr int32_t kReasonFileNameTooLong = 5;
constexpr int32_t kReasonFileTooLarge = 6;
constexpr int32_t kReasonFileTransientError = 10;
constexpr int32_t kReasonFilePathEmpty = 16;
constexpr int32_t kReasonNetworkTimeout = 21;
constexpr int32_t kReasonContentLengthMismatch = 38;
constexpr int32_t kReasonCurlWriteError = 54;
constexpr int32_t kReasonUrlConfigFailure = 56;

// curl's exit codes.
constexpr int kExitFailed = 1;
constexpr int kExitBadUrl = 3;           // CURLE_URL_MALFORMAT
constexpr int kExitPartialFile = 18;     // CURLE_PARTIAL_FILE
constexpr int kExitHttpError = 22;       // CURLE_HTTP_RETURNED_ERROR
constexpr int kExitWriteError = 23;      // CURLE_WRITE_ERROR
constexpr int kExitTimedOut = 28;        // CURLE_OPERATION_TIMEDOUT
constexpr int32_t kHttpErrorFrom = 400;

bool IsFileReason(int32_t reason) {
  switch (reason) {
    case kReasonFileFailed:
    case kReasonFileAccessDenied:
    case kReasonFileNoSpace:
    case kReasonFileNameTooLong:
    case kReasonFileTooLarge:
    case kReasonFileTransientError:
    case kReasonFilePathEmpty:
    case kReasonCurlWriteError:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool RemoteFileName(std::string_view url, std::string& name, std::string& error) {
  std::string_view rest = url;
  // The query and fragment go first because they may hold slashes: "/a.zip?p=x/y" must give
  // "a.zip", not "y".
  if (const size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    const size_t path = rest.find('/');
    // Without a slash after the host there is no path; emptying rest keeps the host from being
    // taken for a file name.
    rest = path == std::string_view::npos ? std::string_view() : rest.substr(path);
  }
  const size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") {
    error = "the URL names no file to save as (-O needs a last path segment other than \".\" and \"..\")";
    return false;
  }
  name.assign(last);
  return true;
}

// The order of the tests is the priority when several fields are set. A time-out outranks the
// reason that came with it, except for a URL that could not be set up.
int DownloadExitCode(const DownloadOutcome& outcome) {
  if (outcome.reason == 0 && !outcome.timed_out) return 0;
  if (outcome.reason == kReasonUrlConfigFailure) return kExitBadUrl;
  if (outcome.timed_out || outcome.reason == kReasonNetworkTimeout) return kExitTimedOut;
  if (outcome.reason == kReasonContentLengthMismatch) return kExitPartialFile;
  // Tested before transport_code, so a file failure exits with 23 even when libcurl left a code of
  // its own.
  if (IsFileReason(outcome.reason)) return kExitWriteError;
  if (outcome.transport_code != 0) return outcome.transport_code;
  // Reached with a non-zero reason and no libcurl code: status 404 gives 22 here, while a 404 with
  // reason 0 has already returned 0.
  if (outcome.http_status >= kHttpErrorFrom) return kExitHttpError;
  return kExitFailed;
}

std::string DownloadErrorLine(const DownloadOutcome& outcome, std::string_view reason_name, std::string_view file) {
  std::string line = "download to " + std::string(file) + " failed: " + std::string(reason_name);
  // Replaces the whole line, reason name included; the status and libcurl suffixes below still
  // follow.
  if (outcome.timed_out) line = "download to " + std::string(file) + " timed out";
  if (outcome.http_status >= kHttpErrorFrom) line += " (the server answered " + std::to_string(outcome.http_status) + ")";
  if (outcome.transport_code != 0) line += " (libcurl error " + std::to_string(outcome.transport_code) + ")";
  return line;
}

}  // namespace wnet_get
