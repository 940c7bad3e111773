/*
 * Turns the progress of a download or an upload into an enciphered resume file and back. When
 * saving, a record is laid out as a plain form with a CRC, its texts (and an upload's digest) are
 * enciphered with the clear header and piece table bound to them, and the result replaces the file
 * after the data file has been synced. When loading, the clear fields are checked first, then the
 * text is deciphered, the CRC compared and the pieces validated. A file that fails a check is
 * deleted and the transfer starts afresh. The total-length field holds the file length on disk but
 * the plain length while the CRC is computed, so the writing and reading sides must change
 * together.
 */
#include "wNet/commuter/commuter_resume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "ambit/log.h"
#include "veklib/file_path.h"
#include "veklib/file_util.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_file.h"
#include "wNet/commuter/commuter_support.h"
#include "wnetutils/digest.h"
#include "wnetutils/text_cipher.h"
#include "wnetutils/vorl_crypto_util.h"

namespace commuter {

namespace {

constexpr size_t kMaxEscaped = 1023;
constexpr mode_t kPrivateFolder = 0700;
// Four blocks of 64 bytes, 256 in all. It sizes the stack buffer in ValidateDownload, which is
// large enough because FragmentFits refuses a higher block count first.
constexpr size_t kTailMaxBytes = kMaxTailBlocks * kTailBlockBytes;

// ---- Little-endian fields ----

template <typename T>
void Put(std::string& out, size_t offset, T value) {
  using U = std::make_unsigned_t<T>;
  // Working on the unsigned type keeps the shifts free of sign extension, and writing byte by byte
  // makes the file independent of the host's byte order. There is no bounds check: the caller must
  // have sized the string already.
  U bits = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<char>(bits & 0xff);
    bits = static_cast<U>(bits >> 8);
  }
}

// The mirror of Put: it starts at the highest byte, so the bytes 34 12 give 0x1234. The caller
// must have checked that the whole field lies inside the input.
template <typename T>
T Get(std::string_view in, size_t offset) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (size_t i = sizeof(T); i > 0; --i) {
    bits = static_cast<U>((bits << 8) | static_cast<unsigned char>(in[offset + i - 1]));
  }
  return static_cast<T>(bits);
}

// A text with its NUL, padded to (length + 16) rounded down to a multiple of 16.
size_t PaddedSize(size_t length) { return (length + 16) / 16 * 16; }

// The padding always leaves room for the NUL: an empty text or one of 15 bytes takes 16 bytes, one
// of 16 bytes takes 32. TextAt depends on that NUL to find the end.
void AppendPadded(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + PaddedSize(text.size()), '\0');
  std::memcpy(out.data() + at, text.data(), text.size());
}

// The text at `offset` up to its NUL, which must come before `end`; false when it does not.
bool TextAt(std::string_view plain, size_t offset, size_t end, std::string* out) {
  // The offsets come from the file, so they are checked before the search. A NUL at or after `end`
  // belongs to another field and does not count.
  if (offset >= end || end > plain.size()) return false;
  const size_t nul = plain.find('\0', offset);
  if (nul == std::string_view::npos || nul >= end) return false;
  out->assign(plain.substr(offset, nul - offset));
  return true;
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// What a reader checks of a download fragment that is not done: inside the total size, and its
// tail (whole 64-byte blocks, at most four) within the bytes written before its next offset.
bool FragmentFits(const commuter_fragment& f, int64_t total_size) {
  // The offset is compared first so that the subtraction cannot wrap, and subtracting instead of
  // adding keeps a huge bytes_left from overflowing the sum.
  if (total_size < 0 || f.next_offset > static_cast<uint64_t>(total_size) ||
      f.bytes_left > static_cast<uint64_t>(total_size) - f.next_offset) {
    return false;
  }
  // Two tail blocks need a next offset of at least 128. ValidateDownload relies on this when it
  // subtracts the tail length from the offset.
  return f.tail_blocks <= kMaxTailBlocks && f.next_offset >= static_cast<uint64_t>(f.tail_blocks) * kTailBlockBytes;
}

// What a reader checks of an upload part: not empty and inside the source file.
bool PartFits(const commuter_upload_part& part, int64_t source_size) {
  // The same order as for fragments: the offset is known to lie within the source before it is
  // subtracted from the size.
  return source_size >= 0 && part.length != 0 && part.offset <= static_cast<uint64_t>(source_size) &&
         part.length <= static_cast<uint64_t>(source_size) - part.offset;
}

// Whether a record made at `created` is older than `max_age` at `now` (microseconds), for any
// value the file holds: an age beyond the 64-bit range is too old when the file claims a date before
// 1970 (a date too far ahead is a clock that went back, not an old file).
bool TooOld(int64_t now, int64_t created, int64_t max_age) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, created, &age)) return created < 0;
  // A creation time somewhat ahead of the clock gives a negative age, which passes as not too old.
  return age > max_age;
}

// The first 8 bytes are left out because the CRC itself sits at offset 4. The sum does cover the
// total-length field at offset 8, so that field must hold the plain length whenever this is
// called. The form must be at least 8 bytes long.
uint32_t PlainCrc(std::string_view plain) { return commuter_crc32(plain.data() + 8, plain.size() - 8); }

// File form of a plain form whose enciphered part starts at `first`: the clear part with the file's
// total length in its field (16 or 32 bits at offset 8), then the enciphered rest, bound to the
// clear part.
int FileForm(std::string plain, size_t first, bool wide_total, size_t max_total, std::string_view key,
             std::string* out) {
  if (key.empty() || first >= plain.size()) return kCommuterBadState;
  const std::string_view text = std::string_view(plain).substr(first);
  // The enciphered length has to be known beforehand: the total is part of the clear bytes, and
  // those are bound to the cipher text, so they cannot be changed after enciphering.
  const size_t total = first + wnetutils::EncryptedTextLength(text.size());
  if (total > max_total) return kCommuterBadState;
  if (wide_total) {
    Put<uint32_t>(plain, 8, static_cast<uint32_t>(total));
  } else {
    Put<uint16_t>(plain, 8, static_cast<uint16_t>(total));
  }
  // Copied after the total was written, so the bound bytes are exactly those a reader finds at the
  // start of the file. The CRC among them is still the one taken over the plain form.
  std::string clear = plain.substr(0, first);
  std::string sealed;
  // The real length is compared with the predicted one, as a difference would leave a wrong total
  // in a header that is already bound.
  if (commuter_cipher_text(key, text, clear, sealed, true) != 0 || clear.size() + sealed.size() != total) {
    return kCommuterBadState;
  }
  *out = std::move(clear);
  out->append(sealed);
  return 0;
}

// The plain form of a file form: the enciphered part from `first` to `total` deciphered with the
// clear part bound, the total field set to the plain length. False when it does not decipher.
bool PlainForm(std::string_view file, size_t first, size_t total, bool wide_total, std::string_view key,
               std::string* plain) {
  // The clear part is bound as it stands in the file, with the file's total in it. Bytes after
  // `total` are ignored.
  const std::string_view clear = file.substr(0, first);
  std::string text;
  if (commuter_cipher_text(key, file.substr(first, total - first), clear, text, false) != 0) return false;
  plain->assign(clear);
  plain->append(text);
  // Puts back the length the field had when the CRC was taken; without this step PlainCrc would
  // not match for an intact file. A length the field cannot hold is refused instead of being cut.
  if (wide_total) {
    if (plain->size() > std::numeric_limits<uint32_t>::max()) return false;
    Put<uint32_t>(*plain, 8, static_cast<uint32_t>(plain->size()));
  } else {
    if (plain->size() > std::numeric_limits<uint16_t>::max()) return false;
    Put<uint16_t>(*plain, 8, static_cast<uint16_t>(plain->size()));
  }
  return true;
}

// The UTF-16LE bytes of a wide text (UTF-32 here); what cannot be encoded becomes U+FFFD.
std::string Utf16Le(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>((u >> 8) & 0xff));
  };
  for (wchar_t c : text) {
    uint32_t code = static_cast<uint32_t>(c);
    // Surrogate values standing alone are not characters in UTF-32 and would produce broken pairs,
    // so they are replaced along with values beyond the Unicode range.
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) code = 0xfffd;
    if (code < 0x10000) {
      unit(code);
    } else {
      // U+1F600 becomes 0xF600 here, which gives the units D83D and DE00 and so the bytes 3D D8 00
      // DE.
      code -= 0x10000;
      unit(0xd800 | (code >> 10));
      unit(0xdc00 | (code & 0x3ff));
    }
  }
  return out;
}

// The log line names the failed check but not the path. The result of the deletion is ignored,
// since the caller starts afresh in either case.
void Refuse(const std::wstring& path, commuter_resume_check check) {
  WLOG(2, "cMtRes0Refu", << "resume file refused (" << commuter_resume_check_text(check)
                         << "); deleted, the transfer starts afresh");
  (void)commuter_delete_file(Vek::FilePath(path));
}

// Reads a whole resume file of at most `max` bytes; kMissing, kUnreadable or kOk.
commuter_resume_check ReadFile(const std::wstring& path, size_t max, std::string* out) {
  const Vek::FilePath file(path);
  // A killed save's temporary goes at once (its lock died with its writer); a save at work holds
  // its lock and stays.
  (void)Vek::RemoveAbandonedTempFiles(file, 0);
  // A missing file is told apart from an unreadable one because LoadResume deletes the latter and
  // leaves the former without a log line.
  if (!Vek::PathExists(file)) return commuter_resume_check::kMissing;
  if (!Vek::ReadFileToString(file, out, max)) return commuter_resume_check::kUnreadable;
  return commuter_resume_check::kOk;
}

}  // namespace

const char* commuter_resume_check_text(commuter_resume_check check) {
  switch (check) {
    case commuter_resume_check::kOk: return "ok";
    case commuter_resume_check::kMissing: return "missing";
    case commuter_resume_check::kNoKey: return "no key";
    case commuter_resume_check::kUnreadable: return "unreadable or oversized";
    case commuter_resume_check::kShortHeader: return "short header";
    case commuter_resume_check::kMagic: return "magic";
    case commuter_resume_check::kTotalLength: return "total length";
    case commuter_resume_check::kTextOffset: return "text offset";
    case commuter_resume_check::kTooOld: return "too old";
    case commuter_resume_check::kCount: return "record count";
    case commuter_resume_check::kSourceChanged: return "source file changed";
    case commuter_resume_check::kCipher: return "authentication";
    case commuter_resume_check::kCrc: return "crc";
    case commuter_resume_check::kTextEnd: return "text end";
    case commuter_resume_check::kRecords: return "records";
    case commuter_resume_check::kTailCrc: return "tail crc";
  }
  // Reached for a value outside the enumeration, so the log call gets a usable text in that case
  // too.
  return "unknown";
}

// ---- Paths ----

std::wstring commuter_download_resume_path(const std::wstring& local_path) {
  // An empty path stays empty; otherwise the suffix alone would name a file in the current folder.
  return local_path.empty() ? std::wstring() : local_path + kDownloadResumeSuffix;
}

bool commuter_delete_download_resume(const std::wstring& local_path) {
  if (local_path.empty()) return false;
  // The answer is also false when there was no resume file to delete.
  return ::unlink(Vek::FilePath(commuter_download_resume_path(local_path)).c_str()) == 0;
}

std::wstring commuter_escape_name(std::wstring_view text, bool whole_name) {
  static constexpr std::wstring_view kReserved = L"\"*/:<>?\\|";
  auto unsafe = [](wchar_t c) { return c < 0x20 || c == 0x7f || kReserved.find(c) != std::wstring_view::npos; };
  // "." and ".." are special only as a whole path component. The upload tag is passed with
  // whole_name false because it is joined to a longer file name, where dots do no harm.
  const bool dots = whole_name && (text == L"." || text == L"..");
  if (!dots && std::none_of(text.begin(), text.end(), unsafe)) return std::wstring(text);
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  for (wchar_t c : text) {
    if (unsafe(c) || (dots && c == L'.')) {
      // "a:b" becomes "a%3Ab", and a whole name ".." becomes "%2E%2E". The characters escaped here
      // are all below 0x80, so two hex digits are enough.
      out.push_back(L'%');
      out.push_back(kHex[(static_cast<unsigned>(c) >> 4) & 0xf]);
      out.push_back(kHex[static_cast<unsigned>(c) & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  if (out.size() > kMaxEscaped) out.resize(kMaxEscaped);
  return out;
}

// Answers one of two places: beside the source file, or base folder, user, share and then a name
// made of the hashed local path, the channel in hex and the optional tag. An empty answer means
// that no resume file can be kept. The call may create the share folder, so it is more than a name
// computation.
std::wstring commuter_upload_resume_path(const std::wstring& base_folder, const std::wstring& local_path,
                                         const commuter_mlpupld_attr_t& upload) {
  if (local_path.empty()) return {};
  if (upload.resume_beside_file != 0) return local_path + kUploadResumeSuffix;
  if (base_folder.empty() || upload.user_jid.empty()) return {};
  const std::wstring user = commuter_escape_name(upload.user_jid, true);
  const std::wstring share = upload.share_jid.empty() ? std::wstring(L"commuter") : commuter_escape_name(upload.share_jid, true);
  const Vek::FilePath folder = Vek::FilePath(base_folder).Append(Vek::WideToUtf8(user)).Append(Vek::WideToUtf8(share));
  // An unsigned value needs at most 8 hex digits and a NUL here; channel type 26 gives "1a".
  char channel[16];
  std::snprintf(channel, sizeof(channel), "%x", static_cast<unsigned>(upload.channel_type));
  // The hash gives a name of fixed length without separators, however long the local path is.
  // Changing the encoding that is hashed would make existing resume files impossible to find.
  std::string name = wnetutils::Sha256Hex(Utf16Le(local_path)) + "_" + channel;
  const std::wstring tag = commuter_escape_name(upload.resume_tag, false);
  if (!tag.empty()) name += "_" + Vek::WideToUtf8(tag);
  name += Vek::WideToUtf8(kUploadResumeSuffix);
  const Vek::FilePath path = folder.Append(name);
  // Each escaped part is one component (no separator, never "." or ".."): the path stays under
  // the base folder.
  if (!Vek::vek_safe_path(path)) return {};
  // EEXIST is accepted because the folder may appear between the check and the call. Another
  // failure is only logged and the path is still returned, so it shows up when the file is saved.
  if (!Vek::DirectoryExists(folder) && ::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
    WLOG(2, "cMtRes1Fold", << "cannot make the upload resume folder (errno " << errno << ")");
  }
  return path.AsWide().str();
}

// ---- Cipher ----

int commuter_cipher_text(std::string_view key, std::string_view input, std::string_view associated,
                         std::string& output, bool encipher) {
  // Cleared before the checks, so a call refused for its arguments leaves no old text behind. The
  // input must therefore not be a view into `output`.
  output.clear();
  if (key.empty() || input.empty()) return kCommuterBadState;
  Vek::IVorlCryptoUtil* crypto = GetWNetCryptoUtil();
  if (crypto == nullptr) return kCommuterBadState;
  const bool ok = encipher ? crypto->EncryptText(input, key, associated, output)
                           : crypto->DecryptText(input, key, associated, output);
  // Empty output counts as a failure in both directions, matching the rule that empty input is
  // refused. Deciphering needs the same associated bytes as enciphering.
  return ok && !output.empty() ? 0 : kCommuterBadState;
}

// ---- Download records ----

int commuter_create_download_record(int64_t size, std::string_view validator, unsigned session_flags,
                                    long connect_status, int active_range, int64_t now_us,
                                    commuter_download_record* out) {
  // A validator with a NUL could not be read back whole: such a download keeps no record.
  if (out == nullptr || size <= 0 || HasNul(validator)) return kCommuterBadState;
  // Room for records in a file a reader accepts, after the header and the enciphered validator.
  const size_t text_bytes = wnetutils::EncryptedTextLength(PaddedSize(validator.size()));
  // At least one record must fit. This keeps the subtraction below from wrapping and makes `room`
  // at least 1, so the later division by `count` cannot be by zero.
  if (kDownloadHeaderBytes + text_bytes + kRecordBytes > kDownloadMaxTotal) return kCommuterBadState;
  const uint64_t room = (kDownloadMaxTotal - kDownloadHeaderBytes - text_bytes) / kRecordBytes;
  uint64_t count = 1;
  if ((session_flags & kSessionOneConnection) == 0 && size > kFragmentUnit) {
    // Rounds up: a size of two and a half units gives 3 steps. A successful CONNECT (a 2xx proxy
    // status) allows that many fragments, other connections at most two.
    const uint64_t steps = (static_cast<uint64_t>(size) + kFragmentUnit - 1) / kFragmentUnit;
    const bool tunnelled = connect_status >= 200 && connect_status <= 299;
    count = tunnelled ? steps : std::min<uint64_t>(steps, 2);
  }
  count = std::min(count, room);
  int64_t fragment = 0;
  for (;;) {
    // Rounding up makes a fragment larger than an even share, so the earlier ones may already
    // cover everything. With small numbers, leaving the minimum aside: size 100, count 10 and
    // alignment 4 give 12, and nine of those cover 108. Count 9 gives 12 again, eight cover 96,
    // and the last one gets 4. The loop ends at count 1 at the latest.
    fragment = size / static_cast<int64_t>(count);
    fragment = (fragment + kFragmentAlign - 1) / kFragmentAlign * kFragmentAlign;
    fragment = std::max(fragment, kFragmentUnit);
    if (count == 1 || static_cast<int64_t>(count - 1) * fragment < size) break;
    --count;  // the last fragment would be empty
  }
  commuter_download_record record;
  record.created_us = now_us;
  record.total_size = size;
  record.validator.assign(validator);
  record.fragments.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    commuter_fragment& f = record.fragments[i];
    f.next_offset = i * static_cast<uint64_t>(fragment);
    // The last fragment takes what remains, so the lengths add up to the size exactly; the loop
    // above made sure that this remainder is not zero.
    f.bytes_left = i + 1 < count ? static_cast<uint64_t>(fragment) : static_cast<uint64_t>(size) - f.next_offset;
  }
  // An index outside the list, such as -1, leaves no fragment marked active.
  if (active_range >= 0 && static_cast<uint64_t>(active_range) < count) {
    record.fragments[static_cast<size_t>(active_range)].flags |= kFragmentActive;
  }
  *out = std::move(record);
  return 0;
}

namespace {

// Lays out the header, one fixed-size record per fragment and then the padded validator.
// commuter_read_download_record reads the same offsets, so a field moved here must be moved there
// as well. Bytes that are not set stay zero.
std::string DownloadPlain(const commuter_download_record& record) {
  const size_t count = record.fragments.size();
  const size_t text_offset = kDownloadHeaderBytes + kRecordBytes * count;
  std::string plain(text_offset, '\0');
  std::memcpy(plain.data(), kResumeMagic, sizeof(kResumeMagic));
  Put<uint16_t>(plain, 10, static_cast<uint16_t>(count));
  Put<uint16_t>(plain, 12, static_cast<uint16_t>(text_offset));
  Put<int64_t>(plain, 16, record.created_us);
  Put<int64_t>(plain, 24, record.total_size);
  for (size_t i = 0; i < count; ++i) {
    const commuter_fragment& f = record.fragments[i];
    const size_t at = kDownloadHeaderBytes + kRecordBytes * i;
    Put<uint16_t>(plain, at, f.tail_blocks);
    Put<uint16_t>(plain, at + 2, f.flags);
    Put<uint32_t>(plain, at + 4, f.tail_crc);
    Put<uint64_t>(plain, at + 8, f.next_offset);
    Put<uint64_t>(plain, at + 16, f.bytes_left);
  }
  AppendPadded(plain, record.validator);
  // The total has to be written before the CRC on the next line, which covers it. FileForm later
  // replaces the total with the file's length but leaves the CRC alone.
  Put<uint16_t>(plain, 8, static_cast<uint16_t>(std::min<size_t>(plain.size(), std::numeric_limits<uint16_t>::max())));
  Put<uint32_t>(plain, 4, PlainCrc(plain));
  return plain;
}

}  // namespace

// Applies the fragment check the loading side uses, so a record that would be refused later is not
// written at all. Finished fragments are exempt on both sides.
int commuter_download_file_form(const commuter_download_record& record, std::string_view key, std::string* out) {
  if (out == nullptr || record.fragments.empty() || HasNul(record.validator)) return kCommuterBadState;
  for (const commuter_fragment& f : record.fragments) {
    if ((f.flags & kFragmentDone) == 0 && !FragmentFits(f, record.total_size)) return kCommuterBadState;
  }
  const size_t text_offset = kDownloadHeaderBytes + kRecordBytes * record.fragments.size();
  // Bounds the number of fragments before DownloadPlain narrows the count and the text offset to
  // 16 bits.
  if (text_offset >= kDownloadMaxTotal) return kCommuterBadState;
  return FileForm(DownloadPlain(record), text_offset, false, kDownloadMaxTotal, key, out);
}

// The clear header is checked from cheap to costly before anything is deciphered, which also keeps
// the later reads inside the buffer. `out` is written only on kOk. The ranges of the fragments are
// not judged here; that is left to ValidateDownload, which can also look at the data file.
commuter_resume_check commuter_read_download_record(std::string_view file, std::string_view key, int64_t now_us,
                                                    commuter_download_record* out) {
  if (key.empty()) return commuter_resume_check::kNoKey;
  if (file.size() < kDownloadHeaderBytes) return commuter_resume_check::kShortHeader;
  if (std::memcmp(file.data(), kResumeMagic, sizeof(kResumeMagic)) != 0) return commuter_resume_check::kMagic;
  const size_t total = Get<uint16_t>(file, 8);
  // A file cut short is refused because its total exceeds its size. Extra bytes at the end are
  // allowed and ignored.
  if (total < kDownloadMinTotal || total > kDownloadMaxTotal || total > file.size()) {
    return commuter_resume_check::kTotalLength;
  }
  const size_t count = Get<uint16_t>(file, 10);
  const size_t text_offset = Get<uint16_t>(file, 12);
  if (text_offset < kDownloadMinTotal || text_offset >= total) return commuter_resume_check::kTextOffset;
  // The offset must follow exactly from the count. This places all the records between the header
  // and the text, so the loop further down can read them without checks of its own.
  if (count == 0 || text_offset != kDownloadHeaderBytes + kRecordBytes * count) return commuter_resume_check::kCount;
  const int64_t created = Get<int64_t>(file, 16);
  // Read from the clear part, before its binding has been verified; a changed date that passes
  // here still makes the deciphering below fail.
  if (TooOld(now_us, created, kDownloadMaxAgeUs)) return commuter_resume_check::kTooOld;
  std::string plain;
  if (!PlainForm(file, text_offset, total, false, key, &plain)) return commuter_resume_check::kCipher;
  if (PlainCrc(plain) != Get<uint32_t>(plain, 4)) return commuter_resume_check::kCrc;
  commuter_download_record record;
  // The validator is the last text in the file, so its NUL may stand anywhere up to the end of the
  // plain form.
  if (!TextAt(plain, text_offset, plain.size(), &record.validator)) return commuter_resume_check::kTextEnd;
  record.created_us = created;
  record.total_size = Get<int64_t>(plain, 24);
  record.fragments.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kDownloadHeaderBytes + kRecordBytes * i;
    commuter_fragment& f = record.fragments[i];
    f.tail_blocks = Get<uint16_t>(plain, at);
    f.flags = Get<uint16_t>(plain, at + 2);
    f.tail_crc = Get<uint32_t>(plain, at + 4);
    f.next_offset = Get<uint64_t>(plain, at + 8);
    f.bytes_left = Get<uint64_t>(plain, at + 16);
  }
  *out = std::move(record);
  return commuter_resume_check::kOk;
}

namespace {

// validate_records with the check that failed.
int ValidateDownload(commuter_download_record* record, commuter_file_t* data, commuter_resume_check* check) {
  // Counts the fragments that still have bytes to fetch; 0 means the download is complete and -1
  // that the record cannot be used. Fragments are changed as the loop goes, so after -1 the record
  // may be partly updated and should be dropped.
  int left = 0;
  for (commuter_fragment& f : record->fragments) {
    if ((f.flags & kFragmentDone) != 0) continue;
    if (!FragmentFits(f, record->total_size)) {
      *check = commuter_resume_check::kRecords;
      return -1;
    }
    if (f.tail_blocks != 0) {
      // With a next offset of 1000 and two blocks, the bytes 872 to 999 are read back and
      // compared. A missing data file, a short read or another CRC means the file does not hold
      // what the record claims.
      const size_t tail = static_cast<size_t>(f.tail_blocks) * kTailBlockBytes;
      char bytes[kTailMaxBytes];
      if (data == nullptr || data->read_at(static_cast<int64_t>(f.next_offset - tail), bytes, tail) !=
                                 static_cast<int64_t>(tail) ||
          commuter_crc32(bytes, tail) != f.tail_crc) {
        *check = commuter_resume_check::kTailCrc;
        return -1;
      }
    }
    if (f.bytes_left > 0) {
      ++left;
      // The tail has served its purpose once it matched, and no transfer is working on the
      // fragment yet, so the tail count and the active mark are dropped. A second validation would
      // therefore not read the data file for this fragment.
      f.tail_blocks = 0;
      f.flags = 0;
    } else {
      // A fragment with nothing left but without the mark is completed here and not counted.
      f.flags |= kFragmentDone;
    }
  }
  return left;
}

}  // namespace

int commuter_validate_download_record(commuter_download_record* record, commuter_file_t* data) {
  if (record == nullptr) return -1;
  // Callers of this form learn only that validation failed; the loading path calls
  // ValidateDownload itself to keep the reason for the log.
  commuter_resume_check check = commuter_resume_check::kOk;
  return ValidateDownload(record, data, &check);
}

void commuter_record_tail(commuter_fragment* fragment, const char* data, size_t n) {
  if (fragment == nullptr) return;
  // `data` must end where the fragment's next offset stands, since validation reads the bytes just
  // before that offset. Of 150 bytes the last 128 are covered as two blocks, of 1000 bytes the
  // last 256 as four. Fewer than 64 bytes give no blocks, and validation then skips the
  // comparison.
  const size_t tail = std::min(n / kTailBlockBytes * kTailBlockBytes, kTailMaxBytes);
  fragment->tail_blocks = static_cast<uint16_t>(tail / kTailBlockBytes);
  fragment->tail_crc = tail == 0 || data == nullptr ? 0 : commuter_crc32(data + n - tail, tail);
}

// ---- Upload records ----

namespace {

// Lays out the header, the part table, the digest with a bare NUL and then the padded texts. The
// header and the table refer to those texts by their offset from the start of the plain form, with
// 0 standing for an absent path or etag. The texts are appended while the table is being filled,
// so nothing may keep a pointer into `plain`.
std::string UploadPlain(const commuter_upload_record& record) {
  const size_t count = record.parts.size();
  const size_t digest_offset = kUploadHeaderBytes + kRecordBytes * count;
  std::string plain(digest_offset, '\0');
  std::memcpy(plain.data(), kResumeMagic, sizeof(kResumeMagic));
  Put<uint16_t>(plain, 12, static_cast<uint16_t>(count));
  Put<int64_t>(plain, 16, record.created_us);
  Put<int64_t>(plain, 24, record.source_size);
  Put<int64_t>(plain, 32, record.source_modified_us);
  Put<uint16_t>(plain, 40, record.end_count);
  Put<int16_t>(plain, 42, record.last_result);
  Put<uint32_t>(plain, 44, static_cast<uint32_t>(digest_offset));
  plain.append(record.digest);
  plain.push_back('\0');
  auto text = [&plain](std::string_view value) {
    const size_t at = plain.size();
    AppendPadded(plain, value);
    return static_cast<uint32_t>(at);
  };
  // Metadata and upload id are written even when empty, as a padded NUL. The reader demands
  // strictly rising offsets for digest, metadata and id, so this order must stay.
  Put<uint32_t>(plain, 48, text(record.metadata));
  Put<uint32_t>(plain, 52, text(record.upload_id));
  Put<uint32_t>(plain, 56, record.path.empty() ? 0 : text(record.path));
  for (size_t i = 0; i < count; ++i) {
    const commuter_upload_part& p = record.parts[i];
    const size_t at = kUploadHeaderBytes + kRecordBytes * i;
    Put<uint32_t>(plain, at, p.flags);
    Put<uint32_t>(plain, at + 4, p.length);
    Put<uint64_t>(plain, at + 8, p.offset);
    Put<uint32_t>(plain, at + 16, p.sent);
    Put<uint32_t>(plain, at + 20, p.etag.empty() ? 0 : text(p.etag));
  }
  // Set once the last text has been appended and before the CRC, which covers it.
  Put<uint32_t>(plain, 8, static_cast<uint32_t>(plain.size()));
  Put<uint32_t>(plain, 4, PlainCrc(plain));
  return plain;
}

}  // namespace

int commuter_upload_file_form(const commuter_upload_record& record, std::string_view key, std::string* out) {
  // The part count is stored in 16 bits, so a longer list is refused here instead of being cut in
  // UploadPlain.
  if (out == nullptr || record.parts.size() < kUploadMinParts ||
      record.parts.size() > std::numeric_limits<uint16_t>::max()) {
    return kCommuterBadState;
  }
  // Texts are read back up to their NUL: one inside a text would come back cut short.
  if (HasNul(record.digest) || HasNul(record.metadata) || HasNul(record.upload_id) || HasNul(record.path)) {
    return kCommuterBadState;
  }
  // Finished parts are checked too, unlike finished download fragments, because
  // commuter_validate_upload_record checks each part before it looks at the done flag.
  for (const commuter_upload_part& part : record.parts) {
    if (!PartFits(part, record.source_size) || HasNul(part.etag)) return kCommuterBadState;
  }
  const size_t digest_offset = kUploadHeaderBytes + kRecordBytes * record.parts.size();
  return FileForm(UploadPlain(record), digest_offset, true, kUploadMaxTotal, key, out);
}

commuter_resume_check commuter_read_upload_record(std::string_view file, std::string_view key, int64_t now_us,
                                                  int64_t source_size, int64_t source_modified_us,
                                                  commuter_upload_record* out) {
  if (key.empty()) return commuter_resume_check::kNoKey;
  if (file.size() < kUploadHeaderBytes) return commuter_resume_check::kShortHeader;
  if (std::memcmp(file.data(), kResumeMagic, sizeof(kResumeMagic)) != 0) return commuter_resume_check::kMagic;
  const size_t total = Get<uint32_t>(file, 8);
  if (total < kUploadMinTotal || total > kUploadMaxTotal || total > file.size()) {
    return commuter_resume_check::kTotalLength;
  }
  // Size and modification time stand in the clear part, so a changed source file is noticed
  // without deciphering. Either difference is enough, since parts sent earlier may no longer match
  // the file.
  if (Get<int64_t>(file, 24) != source_size || Get<int64_t>(file, 32) != source_modified_us) {
    return commuter_resume_check::kSourceChanged;
  }
  const size_t count = Get<uint16_t>(file, 12);
  const size_t digest_offset = Get<uint32_t>(file, 44);
  if (count < kUploadMinParts) return commuter_resume_check::kCount;
  // The same exact relation between count and offset as in a download file; it keeps the part
  // table inside the plain form for the loop below.
  if (digest_offset != kUploadHeaderBytes + kRecordBytes * count || digest_offset < kUploadMinTotal ||
      digest_offset >= total) {
    return commuter_resume_check::kTextOffset;
  }
  const int64_t created = Get<int64_t>(file, 16);
  if (TooOld(now_us, created, kUploadMaxAgeUs)) return commuter_resume_check::kTooOld;
  std::string plain;
  if (!PlainForm(file, digest_offset, total, true, key, &plain)) return commuter_resume_check::kCipher;
  if (PlainCrc(plain) != Get<uint32_t>(plain, 4)) return commuter_resume_check::kCrc;
  const size_t end = plain.size();
  const size_t metadata_offset = Get<uint32_t>(plain, 48);
  const size_t id_offset = Get<uint32_t>(plain, 52);
  const size_t path_offset = Get<uint32_t>(plain, 56);
  // These offsets are themselves in the clear part but are used after deciphering, against the
  // plain length. Strict order gives the digest, metadata and id each a range that is not empty;
  // the path is optional and may lie anywhere after the minimum.
  if (!(digest_offset < metadata_offset && metadata_offset < id_offset && id_offset < end) ||
      (path_offset != 0 && (path_offset < kUploadMinTotal || path_offset >= end))) {
    return commuter_resume_check::kTextOffset;
  }
  commuter_upload_record record;
  // The digest must end before the metadata starts, and the metadata before the id. The id and the
  // path may run up to the end of the form, because no later offset limits them.
  if (!TextAt(plain, digest_offset, metadata_offset, &record.digest) ||
      !TextAt(plain, metadata_offset, id_offset, &record.metadata) || !TextAt(plain, id_offset, end, &record.upload_id) ||
      (path_offset != 0 && !TextAt(plain, path_offset, end, &record.path))) {
    return commuter_resume_check::kTextEnd;
  }
  record.created_us = created;
  record.source_size = source_size;
  record.source_modified_us = source_modified_us;
  record.end_count = Get<uint16_t>(plain, 40);
  record.last_result = Get<int16_t>(plain, 42);
  record.parts.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = kUploadHeaderBytes + kRecordBytes * i;
    commuter_upload_part& p = record.parts[i];
    p.flags = Get<uint32_t>(plain, at);
    p.length = Get<uint32_t>(plain, at + 4);
    p.offset = Get<uint64_t>(plain, at + 8);
    p.sent = Get<uint32_t>(plain, at + 16);
    const size_t etag_offset = Get<uint32_t>(plain, at + 20);
    // Zero means that the part has no etag and leaves the string empty. Another offset must point
    // past the fixed area and reach a NUL within the form, or the whole record is refused.
    if (etag_offset != 0 && (etag_offset < kUploadMinTotal || !TextAt(plain, etag_offset, end, &p.etag))) {
      return commuter_resume_check::kRecords;
    }
  }
  *out = std::move(record);
  return commuter_resume_check::kOk;
}

// Counts the parts still to be sent; 0 lets LoadResume report a complete upload. As with
// downloads, parts before a failing one may already have been changed when -1 is returned.
int commuter_validate_upload_record(commuter_upload_record* record) {
  if (record == nullptr || record->source_size < 0) return -1;
  int left = 0;
  for (commuter_upload_part& part : record->parts) {
    if (!PartFits(part, record->source_size)) return -1;
    if ((part.flags & kPartDone) == 0) {
      // A part is resumed as a whole: one of 500 bytes with 300 sent starts again at 0. Flags
      // other than the active mark are kept.
      part.sent = 0;
      part.flags &= ~kPartActive;
      ++left;
    }
  }
  return left;
}

// ---- Files ----

int commuter_save_resume(const std::wstring& path, std::string_view file_form, commuter_file_t* data) {
  if (path.empty() || file_form.empty()) return kCommuterBadState;
  // The record may only claim bytes the data file holds on disk.
  if (data != nullptr && data->is_open() && !data->sync_data()) return kCommuterWriteFailed;
  // Written after the sync, so a failed sync leaves the former resume file in place. Mode 0600
  // limits access to the owner.
  if (!Vek::WriteFileAtomically(Vek::FilePath(path), file_form, 0600)) return kCommuterWriteFailed;
  return 0;
}

namespace {

// Reads the file at `path` (at most `max` bytes) and hands it to `check_file`, which answers the
// check it failed and, when it passed, the number of pieces left. A refused file is logged and
// deleted.
template <typename CheckFile>
commuter_resume_load LoadResume(const std::wstring& path, size_t max, CheckFile check_file) {
  std::string file;
  commuter_resume_check check = ReadFile(path, max, &file);
  if (check == commuter_resume_check::kMissing) return kResumeFresh;
  // check_file has to set the check whenever it answers -1. A -1 with the check still at kOk would
  // be taken for a usable record.
  int left = -1;
  if (check == commuter_resume_check::kOk) left = check_file(file, &check);
  if (check != commuter_resume_check::kOk) {
    Refuse(path, check);
    return kResumeFresh;
  }
  // Nothing left is reported apart from a usable record, so the caller can finish without sending
  // or fetching another piece.
  return left == 0 ? kResumeComplete : kResumeRecord;
}

}  // namespace

commuter_resume_load commuter_load_download_resume(const std::wstring& local_path, std::string_view key,
                                                   commuter_file_t* data, int64_t now_us,
                                                   commuter_download_record* out) {
  const std::wstring path = commuter_download_resume_path(local_path);
  if (path.empty() || out == nullptr) return kResumeFresh;
  // The record is built in a local and moved to `out` after validation, so a refused file leaves
  // the caller's record untouched. A complete download hands its record over as well.
  return LoadResume(path, kDownloadMaxTotal, [&](std::string_view file, commuter_resume_check* check) {
    commuter_download_record record;
    *check = commuter_read_download_record(file, key, now_us, &record);
    if (*check != commuter_resume_check::kOk) return -1;
    const int left = ValidateDownload(&record, data, check);
    if (left >= 0) *out = std::move(record);
    return left;
  });
}

commuter_resume_load commuter_load_upload_resume(const std::wstring& resume_path, std::string_view key,
                                                 int64_t now_us, int64_t source_size, int64_t source_modified_us,
                                                 commuter_upload_record* out) {
  if (resume_path.empty() || out == nullptr) return kResumeFresh;
  return LoadResume(resume_path, kUploadMaxTotal, [&](std::string_view file, commuter_resume_check* check) {
    commuter_upload_record record;
    *check = commuter_read_upload_record(file, key, now_us, source_size, source_modified_us, &record);
    if (*check != commuter_resume_check::kOk) return -1;
    const int left = commuter_validate_upload_record(&record);
    // The validator tells only that a part does not fit, so the reason for the log is set here;
    // without it LoadResume would accept the failed file.
    if (left < 0) {
      *check = commuter_resume_check::kRecords;
    } else {
      *out = std::move(record);
    }
    return left;
  });
}

}  // namespace commuter
