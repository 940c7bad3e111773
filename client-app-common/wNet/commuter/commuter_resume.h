// The commuter engine's resume files ("CMT3"): a download's (the local path with ".qxfragcfg"
// appended) and an upload's (under the host's resume folder, or beside the source file).
//
// One container for both kinds: a plain binary header and 24-byte records, then a text part. The
// text part (a download's validator; an upload's digest, metadata, upload id, path and part ETags)
// is enciphered with the per-install key (AES-256-GCM through the crypto utility), and the header
// and records before it are bound to it as associated data: whoever can write the file can
// neither read the texts nor change an offset, a size or a flag without the file being refused.
// A CRC-32 over the plain form stays as a second check. All integers are little-endian.
//
// A file failing any check is refused with one log line naming the check, deleted, and the
// transfer starts fresh. Log lines never carry the key, a validator or any text of the server.
//
// Saving replaces the file atomically and durably (a temporary beside it, synced, renamed, the
// folder synced; mode 0600) after syncing the transfer's data file, so a saved record never claims
// a byte that is not on disk; a temporary left by a killed process is removed at the next load.
// Without a key nothing is saved (an unreadable file would only be refused later).
//
// Threads: pure functions on the caller's data; any thread (the engine calls them on its curl
// thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wNet/commuter/commuter_face.h"

namespace commuter {

class commuter_file_t;

inline constexpr char kResumeMagic[4] = {'C', 'M', 'T', '3'};
inline constexpr const wchar_t* kDownloadResumeSuffix = L".qxfragcfg";
inline constexpr const wchar_t* kUploadResumeSuffix = L".qxupldcfg";
inline constexpr const wchar_t* kDownloadTemporarySuffix = L".qxdownload";

// ---- Download records ---------------------------------------------------------------------------

inline constexpr size_t kDownloadHeaderBytes = 32;
inline constexpr size_t kRecordBytes = 24;
inline constexpr size_t kDownloadMinTotal = 56;      // header and one record
inline constexpr size_t kDownloadMaxTotal = 16384;   // what a reader accepts
inline constexpr int64_t kDownloadMaxAgeUs = 1814400000000;  // 21 days
inline constexpr int64_t kFragmentUnit = 4194304;    // 4 MiB: fragments are at least this long
inline constexpr int64_t kFragmentAlign = 4096;
inline constexpr uint16_t kFragmentActive = 0x1;     // a connection fetches it
inline constexpr uint16_t kFragmentDone = 0x2;
inline constexpr uint16_t kMaxTailBlocks = 4;        // 64-byte blocks checked on resume
inline constexpr size_t kTailBlockBytes = 64;

struct commuter_fragment {
  uint16_t tail_blocks = 0;
  uint16_t flags = 0;
  uint32_t tail_crc = 0;
  uint64_t next_offset = 0;
  uint64_t bytes_left = 0;
};

struct commuter_download_record {
  int64_t created_us = 0;
  int64_t total_size = 0;
  std::vector<commuter_fragment> fragments;
  std::string validator;  // ETag, else Last-Modified, else empty
};

// ---- Upload records -----------------------------------------------------------------------------

inline constexpr size_t kUploadHeaderBytes = 60;
inline constexpr size_t kUploadMinTotal = 84;
inline constexpr size_t kUploadMaxTotal = 131072;
inline constexpr int64_t kUploadMaxAgeUs = 82800000000;  // 23 hours
inline constexpr size_t kUploadMinParts = 2;
inline constexpr uint32_t kPartDone = 0x1;
inline constexpr uint32_t kPartActive = 0x2;
inline constexpr uint32_t kPartDataRead = 0x4;

struct commuter_upload_part {
  uint32_t flags = 0;
  uint32_t length = 0;
  uint64_t offset = 0;
  uint32_t sent = 0;
  std::string etag;  // empty: none yet
};

struct commuter_upload_record {
  int64_t created_us = 0;
  int64_t source_size = 0;
  int64_t source_modified_us = 0;
  uint16_t end_count = 0;    // sessions that ended using this file
  int16_t last_result = 0;   // low 16 bits of the last session's result
  std::string digest;        // SHA-256 of the source, lower-case hex, or empty
  std::string metadata;
  std::string upload_id;
  std::string path;          // empty: none
  std::vector<commuter_upload_part> parts;
};

// ---- Checks -------------------------------------------------------------------------------------

// The check a resume file failed (kOk: none).
enum class commuter_resume_check {
  kOk,
  kMissing,        // no file (not a refusal)
  kNoKey,          // no key: the file cannot be read
  kUnreadable,     // the file could not be read, or is larger than any record
  kShortHeader,    // fewer bytes than a header
  kMagic,
  kTotalLength,    // the total length is out of bounds or beyond the file
  kTextOffset,     // text offsets out of bounds or out of order
  kTooOld,
  kCount,          // no fragment, or fewer than two parts, or records beyond the text
  kSourceChanged,  // the upload's source file changed size or time
  kCipher,         // the text does not decipher with the key and the header bound to it
  kCrc,
  kTextEnd,        // a text lacks its NUL
  kRecords,        // a record breaks the sizes
  kTailCrc,        // the bytes before a download fragment's next offset changed
};
const char* commuter_resume_check_text(commuter_resume_check check);

// ---- Paths --------------------------------------------------------------------------------------

std::wstring commuter_download_resume_path(const std::wstring& local_path);
// Deletes a download's resume file; true when one was deleted.
bool commuter_delete_download_resume(const std::wstring& local_path);
// The upload resume file: beside the source when the attributes ask for it; else under
// `base_folder`/<user>/<share or "commuter">/ (the last folder made 0700 when missing) with the
// SHA-256 of the source path's UTF-16LE bytes, the channel type in hex and the escaped resume tag
// in its name. Empty when a part is missing or the result would leave the base folder.
std::wstring commuter_upload_resume_path(const std::wstring& base_folder, const std::wstring& local_path,
                                         const commuter_mlpupld_attr_t& upload);
// A text made safe as one file-name component: the nine characters " * / : < > ? \ | and
// non-printable ASCII become "%" and two upper-case hex digits (cut at 1023 characters); as a
// whole name ("." and "..") every dot is escaped too.
std::wstring commuter_escape_name(std::wstring_view text, bool whole_name);

// ---- Cipher -------------------------------------------------------------------------------------

// Enciphers or deciphers a resume text with `key`, binding `associated`: 0, or -2 (no key, empty
// input, no crypto utility, a refused text or an empty result).
int commuter_cipher_text(std::string_view key, std::string_view input, std::string_view associated,
                         std::string& output, bool encipher);

// ---- Download records: create, read, check, save ------------------------------------------------

// A record for a fresh download of `size` bytes (Content-Range total, else Content-Length):
// fragments of at least 4 MiB (one with kSessionOneConnection or up to 4 MiB; over a tunnel
// answered 2xx (`connect_status`) as many as 4 MiB steps need, else at most two), never more than
// fit a record a reader accepts; the fragment of `active_range` marked active. -2 when no record
// can hold the validator (too long, or with a NUL in it).
int commuter_create_download_record(int64_t size, std::string_view validator, unsigned session_flags,
                                    long connect_status, int active_range, int64_t now_us,
                                    commuter_download_record* out);
// The file form of a record (what saving writes): -2 without a key or when a reader would refuse
// the record or read it back otherwise (a fragment not done outside the total size or with a tail
// it cannot have, a validator with a NUL, a file over the reader's bound).
int commuter_download_file_form(const commuter_download_record& record, std::string_view key, std::string* out);
// Reads a file form. kOk fills `out`.
commuter_resume_check commuter_read_download_record(std::string_view file, std::string_view key, int64_t now_us,
                                                    commuter_download_record* out);
// Checks every fragment not done against the total size and the tail CRC of the bytes in `data`:
// -1 when one fails; else the number of fragments left (their marks and tails cleared; those
// without bytes left marked done).
int commuter_validate_download_record(commuter_download_record* record, commuter_file_t* data);
// Records the tail of `n` bytes about to be written for a fragment (CRC-32 of the last up to 256
// bytes, in whole 64-byte blocks).
void commuter_record_tail(commuter_fragment* fragment, const char* data, size_t n);

// ---- Upload records ----------------------------------------------------------------------------

// The file form of an upload record: -2 without a key, for fewer than two parts, an empty part or
// one outside the source, a text with a NUL, or a file over the reader's bound.
int commuter_upload_file_form(const commuter_upload_record& record, std::string_view key, std::string* out);
// Reads a file form of the source file whose size and modification time are given.
commuter_resume_check commuter_read_upload_record(std::string_view file, std::string_view key, int64_t now_us,
                                                  int64_t source_size, int64_t source_modified_us,
                                                  commuter_upload_record* out);
// -1 when a part breaks the source's size; else the number of parts left (their sent counts and
// active marks cleared).
int commuter_validate_upload_record(commuter_upload_record* record);

// ---- Files --------------------------------------------------------------------------------------

// Saves a file form over `path` atomically, after syncing `data` (may be null): 0, -2 for an empty
// form, -12 when writing failed.
int commuter_save_resume(const std::wstring& path, std::string_view file_form, commuter_file_t* data);

// What loading a download's resume file found.
enum commuter_resume_load : int {
  kResumeFresh = 0,     // no usable file (a refused one was deleted): start with the probe
  kResumeRecord = 1,    // fragments are left: resume from the record
  kResumeComplete = 9,  // every fragment is done
};
// Reads, checks and validates the resume file of `local_path` against the temporary file `data`.
// Removes temporaries a killed save left. A refused file is logged (naming the check) and deleted.
commuter_resume_load commuter_load_download_resume(const std::wstring& local_path, std::string_view key,
                                                   commuter_file_t* data, int64_t now_us,
                                                   commuter_download_record* out);
// The same for an upload's resume file; kResumeRecord when parts are left, kResumeFresh else.
commuter_resume_load commuter_load_upload_resume(const std::wstring& resume_path, std::string_view key,
                                                 int64_t now_us, int64_t source_size, int64_t source_modified_us,
                                                 commuter_upload_record* out);

// When a transfer saves its resume state: at most once a second while data flows; the callers
// save at once, whatever this says, at a fragment's end, pause, stop, stall and error.
class commuter_resume_pace {
 public:
  static constexpr int64_t kIntervalUs = 1000000;
  bool due(int64_t now_us) const { return !saved_ || now_us - last_us_ >= kIntervalUs || now_us < last_us_; }
  void saved(int64_t now_us) {
    saved_ = true;
    last_us_ = now_us;
  }

 private:
  bool saved_ = false;
  int64_t last_us_ = 0;
};

}  // namespace commuter
