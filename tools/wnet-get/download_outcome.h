// What wnet-get makes of a download through the file-transfer manager (`-o FILE` and `-O` on a
// GET): the file name `-O` takes from the URL, and the exit code and the one error line of a
// download's result, in curl's habits.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wnet_get {

// The last segment of the URL's path, as it stands in the URL (not percent-decoded, as curl -O
// does). False, with `error` set, when there is none or it is "." or "..".
[[nodiscard]] bool RemoteFileName(std::string_view url, std::string& name, std::string& error);

// How a download ended, as the manager's callback and response record tell it.
struct DownloadOutcome {
  int32_t reason = 0;          // the interrupt reason (0 success)
  int32_t code = 0;            // the manager's code
  int32_t http_status = 0;     // from the response record (0 without one)
  int32_t transport_code = 0;  // libcurl's code from the response record
  bool timed_out = false;      // --max-time passed first
};

// curl's exit code for the outcome: 0 success; 3 a URL that cannot be fetched; 28 a time-out or
// stall; 18 a body that ended short; libcurl's own code when the transfer failed in libcurl (7 no
// connection, 60 the certificate, ...); 22 a server answer of 400 or above; 23 the file could not
// be written; 1 any other failure.
int DownloadExitCode(const DownloadOutcome& outcome);

// The error line (without "wnet-get: "): what failed, the reason's name and the file.
std::string DownloadErrorLine(const DownloadOutcome& outcome, std::string_view reason_name, std::string_view file);

}  // namespace wnet_get
