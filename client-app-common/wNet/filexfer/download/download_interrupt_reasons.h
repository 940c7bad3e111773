// The vocabulary every download shares: why a download stopped (`wXfer::DownloadInterruptReason`)
// and its text, how it may resume (`wXfer::ResumeKind`), the file error codes a download file
// reports from errno (`wXfer::FileError`), and the transfer-rate formula.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "veklib/vek_time.h"

namespace wXfer {

// Why a download stopped. 0 is success; the values are shared with the host and the resume store.
enum DownloadInterruptReason : int32_t {
  DOWNLOAD_INTERRUPT_REASON_NONE = 0,                        // no failure
  DOWNLOAD_INTERRUPT_REASON_FILE_FAILED = 1,                 // a file operation failed for a reason without its own value
  DOWNLOAD_INTERRUPT_REASON_FILE_ACCESS_DENIED = 2,          // the file or its folder may not be written
  DOWNLOAD_INTERRUPT_REASON_FILE_NO_SPACE = 3,               // the disk (or quota) is full; the partial is kept
  DOWNLOAD_INTERRUPT_REASON_FILE_NAME_TOO_LONG = 5,          // the path is too long for the file system
  DOWNLOAD_INTERRUPT_REASON_FILE_TOO_LARGE = 6,              // the file exceeds what the file system allows
  DOWNLOAD_INTERRUPT_REASON_FILE_VIRUS_INFECTED = 7,         // a scanner refused the file
  DOWNLOAD_INTERRUPT_REASON_FILE_TRANSIENT_ERROR = 10,       // a file error that may pass by itself
  DOWNLOAD_INTERRUPT_REASON_FILE_BLOCKED = 11,               // policy blocks the file
  DOWNLOAD_INTERRUPT_REASON_FILE_SECURITY_CHECK_FAILED = 12,  // a security check of the file failed
  DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT = 13,             // the partial file holds less than recorded
  DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH = 14,         // the file's SHA-256 is not the announced one
  DOWNLOAD_INTERRUPT_REASON_FILE_SAME_AS_SOURCE = 15,        // the target is the source
  DOWNLOAD_INTERRUPT_REASON_FILE_PATH_EMPTY = 16,            // no target path was given
  DOWNLOAD_INTERRUPT_REASON_NETWORK_FAILED = 20,             // the transfer failed
  DOWNLOAD_INTERRUPT_REASON_NETWORK_TIMEOUT = 21,            // the transfer stalled or timed out
  DOWNLOAD_INTERRUPT_REASON_NETWORK_DISCONNECTED = 22,       // the network went away
  DOWNLOAD_INTERRUPT_REASON_NETWORK_SERVER_DOWN = 23,        // the server could not be reached
  DOWNLOAD_INTERRUPT_REASON_NETWORK_INVALID_REQUEST = 24,    // the request cannot be made
  DOWNLOAD_INTERRUPT_REASON_NETWORK_REQUEST_VORL_FAILED = 25,  // the request engine refused the request
  DOWNLOAD_INTERRUPT_REASON_SERVER_FAILED = 30,              // the server answered with a failure
  DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE = 31,            // the server did not honour the range asked for
  DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT = 33,         // the server's content is unusable
  DOWNLOAD_INTERRUPT_REASON_SERVER_UNAUTHORIZED = 34,        // 401
  DOWNLOAD_INTERRUPT_REASON_SERVER_CERT_PROBLEM = 35,        // the server's certificate was refused
  DOWNLOAD_INTERRUPT_REASON_SERVER_FORBIDDEN = 36,           // 403
  DOWNLOAD_INTERRUPT_REASON_SERVER_UNREACHABLE = 37,         // the server is unreachable
  DOWNLOAD_INTERRUPT_REASON_SERVER_CONTENT_LENGTH_MISMATCH = 38,  // the body ended short of its announced length
  DOWNLOAD_INTERRUPT_REASON_SERVER_CROSS_ORIGIN_REDIRECT = 39,  // a redirect left the origin
  DOWNLOAD_INTERRUPT_REASON_USER_CANCELED = 40,              // a caller cancelled
  DOWNLOAD_INTERRUPT_REASON_USER_SHUTDOWN = 41,              // the module is shutting down
  DOWNLOAD_INTERRUPT_REASON_START_ITEM_FAILURE = 42,         // the item could not start
  DOWNLOAD_INTERRUPT_REASON_CRASH = 50,                      // the process that was downloading ended
  DOWNLOAD_INTERRUPT_REASON_REQUEST_DUPLICATE = 51,          // a download under that id runs already
  DOWNLOAD_INTERRUPT_REASON_REQUEST_PAUSE = 52,              // paused by a caller
  DOWNLOAD_INTERRUPT_REASON_RESUME_FAIL = 53,                // a resume could not be set up
  DOWNLOAD_INTERRUPT_REASON_CURL_WRITE_ERROR = 54,           // the request could not hand its bytes on
  DOWNLOAD_INTERRUPT_REASON_RANGE_NOT_SATISFIABLE = 55,      // 416
  DOWNLOAD_INTERRUPT_REASON_URL_REQUEST_CONFIG_FAILURE = 56,  // the request could not be configured (bad URL or scheme)
  DOWNLOAD_INTERRUPT_REASON_RES_NOT_MODIFIED = 57,           // 304
  DOWNLOAD_INTERRUPT_REASON_REQUEST_SUSPEND = 58,            // suspended by a caller
  DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_SIZE_ZERO = 59,        // a recorded partial is empty
  DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_SIZE_ZERO_PARSE = 60,  // a recorded partial is empty (size unreadable)
  DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_ABOVE_ZERO = 61,       // a recorded partial is shorter than recorded
  DOWNLOAD_INTERRUPT_REASON_FILE_SIZE_TOO_SHORT_ABOVE_ZERO_PARSE = 62,  // the same, size unreadable
  DOWNLOAD_INTERRUPT_REASON_MAKE_DEC_FILE_STREAM_FAILED = 63,  // the deciphering stream could not be made
};

// The reason's name ("NONE", "FILE_FAILED", ..., "RANGE_NOT_Satisfiable"), or "Unknown error" for a
// value without one.
std::string DownloadInterruptReasonToString(DownloadInterruptReason reason);

// How an interrupted download may resume.
enum ResumeKind : int32_t {
  RESUME_NONE = 0,          // never
  CONTINUE_NOW = 1,         // now, from the received bytes
  RESTART_NOW = 2,          // now, from byte 0
  CONTINUE_ON_REQUEST = 3,  // when a caller resumes it, from the received bytes
  RESTART_ON_REQUEST = 4,   // when a caller resumes it, from byte 0
};

// The resume kind of a reason given whether a restart and a caller's action are required (the
// reason's group may force either).
ResumeKind ResumeKindForReason(DownloadInterruptReason reason, bool restart_required, bool user_action_required);

// File errors a download file reports, from errno.
enum FileError : int32_t {
  FILE_ERR_FAILED = -1,            // any other error
  FILE_ERR_IN_USE = -2,            // EBUSY
  FILE_ERR_EXISTS = -3,            // EEXIST
  FILE_ERR_NOT_FOUND = -4,         // ENOENT
  FILE_ERR_ACCESS_DENIED = -5,     // EPERM, EACCES, EISDIR, EROFS
  FILE_ERR_TOO_MANY_OPEN = -6,     // ENFILE, EMFILE
  FILE_ERR_NO_MEMORY = -7,         // ENOMEM
  FILE_ERR_NO_SPACE = -8,          // ENOSPC, EDQUOT
  FILE_ERR_NOT_A_DIRECTORY = -9,   // ENOTDIR
  FILE_ERR_NAME_TOO_LONG = -10,    // ENAMETOOLONG
  FILE_ERR_TOO_LARGE = -11,        // EFBIG (beyond the file system's or the process's size limit)
  FILE_ERR_IO = -16,               // EIO
};

FileError FileErrorFromErrno(int errno_value);
// The interrupt reason of a file error: access denied, no space, name too long and too large keep
// their own reasons, every other error is FILE_FAILED.
DownloadInterruptReason InterruptReasonFromFileError(FileError error);

// Bytes per second over `elapsed` (0 ms counts as 1 ms), in 64-bit arithmetic.
int64_t CalculateBytesPerSecond(Vek::TimeDelta elapsed, int64_t bytes);

}  // namespace wXfer
