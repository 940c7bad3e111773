// wnet-get's exit codes, curl's habits: a failed transfer exits with libcurl's own code for it, and
// where curl has a code for a failure of its own side, wnet-get uses the same number.
#pragma once

namespace wnet_get {

inline constexpr int kExitOk = 0;             // the transfer completed (any status without -f)
inline constexpr int kExitNoLibrary = 1;      // libwNet.so could not be loaded, gave no module or refused
                                              // the request
inline constexpr int kExitOtherFailure = 1;   // a download that failed in a way curl has no code for
inline constexpr int kExitUsage = 2;          // bad command line (CURLE_FAILED_INIT's number, as curl)
inline constexpr int kExitBadUrl = 3;         // a URL the download cannot be set up for (CURLE_URL_MALFORMAT)
inline constexpr int kExitPartialFile = 18;   // the body ended short of its announced length (CURLE_PARTIAL_FILE)
inline constexpr int kExitHttpError = 22;     // with -f: the server answered 400 or above
inline constexpr int kExitWriteError = 23;    // the body could not be written where -o (or stdout) says
inline constexpr int kExitReadError = 26;     // a -d @file or -F file could not be read
inline constexpr int kExitTimedOut = 28;      // --max-time passed before the transfer finished

}  // namespace wnet_get
