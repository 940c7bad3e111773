// The commuter engine's resume files: records made, written and read back; every damaged or foreign
// file refused, deleted and the transfer started afresh; upload resume paths that stay under their
// base folder; saves that survive a writer killed at any moment.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "ambit/log.h"
#include "server_process.h"
#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_codes.h"
#include "wNet/commuter/commuter_file.h"
#include "wNet/commuter/commuter_resume.h"
#include "wnetutils/text_encoding.h"
#include "wnetutils/vorl_crypto_util.h"

namespace {

using namespace commuter;

// Thirty-two characters, the same length as the other key tried in the refusal test, so that
// refusal comes from the key's content and not its size.
constexpr std::string_view kKey = "0123456789abcdefghijklmnopqrstuv";
// The quotes are part of the value. Searches for leaks use only the text between them, so they
// also catch a copy that lost its quotes.
constexpr std::string_view kValidator = "\"etag-secret-value\"";
// Microseconds, passed to each call that takes a time. No test reads the real clock for a record's
// age, so limits can be checked to a single microsecond.
constexpr int64_t kNow = 1700000000000000;
// Typed as 64 bits so that products such as 100 * kMiB, and the differences built on them, are
// computed in 64 bits.
constexpr int64_t kMiB = 1048576;

// GoogleTest builds a new fixture for every test, so each test has its own folder_ object, and
// paths made by Local() belong to that test.
class CommuterResume : public ::testing::Test {
 protected:
  // The engine takes wide paths while stat, std::filesystem and the test helpers take UTF-8.
  // Local() gives the first kind and Narrow() turns it into the second.
  std::wstring Local(const std::string& name) const { return Vek::Utf8ToWide(folder_.File(name)); }
  static std::string Narrow(const std::wstring& path) { return Vek::WideToUtf8(path); }

  QV_webservice::WNetCryptoUtilImp crypto_;
  wnet_test::TestFolder folder_;
};

// A download of 10 MiB in two fragments with some bytes written to its temporary file.
struct WrittenDownload {
  // The state after the 1000 bytes were counted, so it matches both the saved file and the
  // temporary file.
  commuter_download_record record;
  // The exact bytes that were saved. Tests damage copies of them and write those over the resume
  // file.
  std::string file_form;
};

// The caller must have opened temp for writing and keep it open, because a later load compares the
// recorded tail with its bytes. The checks are EXPECT since ASSERT cannot be used in a function
// that returns a value.
WrittenDownload MakeWritten(const std::wstring& local, commuter_file_t* temp) {
  WrittenDownload out;
  EXPECT_EQ(commuter_create_download_record(10 * kMiB, kValidator, 0, 0, 0, kNow, &out.record), 0);
  // 1000 bytes of fragment 0 written; the tail of the last write recorded.
  std::string data(1000, '\0');
  // A repeating alphabet makes each byte predictable: the last one, at offset 999, is 'a' + 11 =
  // 'l', which the refusal test overwrites and later puts back.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(temp->write_at(0, data.data(), data.size()), static_cast<int64_t>(data.size()));
  commuter_fragment& f = out.record.fragments[0];
  // The tail must be taken from the same bytes that went to temp, and the two counters must move
  // by the same amount. Fragment 0 goes from offset 0 with 5242880 left to offset 1000 with
  // 5241880 left, so its end stays where it was.
  commuter_record_tail(&f, data.data(), data.size());
  f.next_offset += data.size();
  f.bytes_left -= data.size();
  // Formed only after the counters and the tail are final, since the file form is a snapshot of
  // the record.
  EXPECT_EQ(commuter_download_file_form(out.record, kKey, &out.file_form), 0);
  EXPECT_EQ(commuter_save_resume(commuter_download_resume_path(local), out.file_form, temp), 0);
  return out;
}

// For each case, checks the number of fragments, the size of the first one, and that together they
// cover the resource exactly.
TEST_F(CommuterResume, DownloadRecordsSplitAsTheResourceAndRouteAllow) {
  struct Case {
    const char* what;
    int64_t size;
    unsigned flags;
    // The status a proxy gave when asked for a tunnel, 0 when there was none. Of the values tried
    // here only 200 changes the split.
    long connect;
    size_t fragments;
    int64_t fragment_size;
  };
  // The cases pair up to separate the causes. 100 MiB gives 2 or 25 fragments depending on the
  // tunnel alone, and the one-connection case keeps the 200 to show that the flag wins over the
  // tunnel.
  const Case cases[] = {
      {"3 MiB: one fragment", 3 * kMiB, 0, 0, 1, 3 * kMiB},
      {"10 MiB: two of 5 MiB", 10 * kMiB, 0, 0, 2, 5 * kMiB},
      {"100 MiB direct: two of 50 MiB", 100 * kMiB, 0, 0, 2, 50 * kMiB},
      {"100 MiB through a tunnel answered 200: 25 of 4 MiB", 100 * kMiB, 0, 200, 25, 4 * kMiB},
      {"one connection: one fragment", 100 * kMiB, kSessionOneConnection, 200, 1, 100 * kMiB},
      {"a tunnel answered 407 counts as direct", 100 * kMiB, 0, 407, 2, 50 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    commuter_download_record record;
    ASSERT_EQ(commuter_create_download_record(c.size, kValidator, c.flags, c.connect, 0, kNow, &record), 0);
    // ASSERT, because the next lines index fragment 0 and an empty list must stop the test first.
    ASSERT_EQ(record.fragments.size(), c.fragments);
    EXPECT_EQ(record.fragments[0].bytes_left, static_cast<uint64_t>(c.fragment_size));
    EXPECT_EQ(record.fragments[0].flags, kFragmentActive);
    // A running sum serves as the expected start of the next fragment, so a gap or an overlap
    // fails at once. For 10 MiB the starts are 0 and 5242880, and the sum ends at 10485760.
    uint64_t covered = 0;
    for (const commuter_fragment& f : record.fragments) {
      EXPECT_EQ(f.next_offset, covered);
      covered += f.bytes_left;
    }
    EXPECT_EQ(covered, static_cast<uint64_t>(c.size));
  }
}

TEST_F(CommuterResume, HugeResourcesGetFewerBiggerFragmentsThatStillFitTheReadersBound) {
  // 4 TiB through a tunnel would be a million 4 MiB fragments: the count is cut to what a record a
  // reader accepts can hold, every fragment grows, and the file reads back whole.
  const int64_t size = int64_t{4} << 40;
  commuter_download_record record;
  ASSERT_EQ(commuter_create_download_record(size, kValidator, 0, 200, 0, kNow, &record), 0);
  // A lower bound only, so the split stays parallel without fixing the exact count. More than 600
  // fragments means an average below 7 GiB each.
  EXPECT_GT(record.fragments.size(), 600u);
  uint64_t covered = 0;
  for (const commuter_fragment& f : record.fragments) {
    EXPECT_EQ(f.next_offset, covered);
    // Enlarging fragments must not leave an empty one at the end, which the covered sum alone
    // would not notice.
    EXPECT_GT(f.bytes_left, 0u);
    covered += f.bytes_left;
  }
  EXPECT_EQ(covered, static_cast<uint64_t>(size));
  std::string file;
  ASSERT_EQ(commuter_download_file_form(record, kKey, &file), 0);
  EXPECT_LE(file.size(), kDownloadMaxTotal);
  commuter_download_record back;
  // This reader works on the bytes alone, with no path or temporary file, so its answer is a check
  // result and not one of the load results used in the tests below.
  ASSERT_EQ(commuter_read_download_record(file, kKey, kNow, &back), commuter_resume_check::kOk);
  EXPECT_EQ(back.fragments.size(), record.fragments.size());
  // A validator no record can hold gives no record at all (nothing a reader would refuse).
  EXPECT_EQ(commuter_create_download_record(size, std::string(20000, 'v'), 0, 200, 0, kNow, &record),
            kCommuterBadState);
  // The explicit length is what carries the NUL into the string; built from the bare literal it
  // would end after the 'a'. Here 8 also takes in the literal's own terminator.
  EXPECT_EQ(commuter_create_download_record(size, std::string("W/\"a\0b\"", 8), 0, 200, 0, kNow, &record),
            kCommuterBadState);
}

// Follows one download through its life: saved part way, loaded, finished, saved over the same
// file, loaded as complete, and its resume file removed.
TEST_F(CommuterResume, DownloadRoundTripResumesWhereItStoppedAndCompletesWhenDone) {
  const std::wstring local = Local("file.bin");
  commuter_file_t temp;
  // Opened with create-if-missing and kept open to the end, because both saves and both loads are
  // given this file.
  ASSERT_TRUE(temp.open(Vek::FilePath(local + kDownloadTemporarySuffix), kCommuterOpenReadWrite | kCommuterOpenAlways));
  const WrittenDownload written = MakeWritten(local, &temp);
  struct stat st {};
  ASSERT_EQ(::stat(Narrow(commuter_download_resume_path(local)).c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The validator does not travel in the clear.
  EXPECT_EQ(written.file_form.find("etag-secret-value"), std::string::npos);

  commuter_download_record back;
  ASSERT_EQ(commuter_load_download_resume(local, kKey, &temp, kNow, &back), kResumeRecord);
  EXPECT_EQ(back.validator, kValidator);
  EXPECT_EQ(back.total_size, 10 * kMiB);
  EXPECT_EQ(back.created_us, kNow);
  ASSERT_EQ(back.fragments.size(), 2u);
  EXPECT_EQ(back.fragments[0].next_offset, 1000u);
  // What was left plus what was written must still make the fragment: 5241880 + 1000 = 5242880.
  EXPECT_EQ(back.fragments[0].bytes_left, static_cast<uint64_t>(5 * kMiB - 1000));
  EXPECT_EQ(back.fragments[0].flags, 0);  // marks and tails cleared for the new session

  // Every fragment done: the file says the download is complete.
  for (commuter_fragment& f : back.fragments) {
    // The offset must advance before bytes_left is cleared, as it is the remaining count that
    // carries it to the fragment's end: 1000 + 5241880 = 5242880 for the first one.
    f.next_offset += f.bytes_left;
    f.bytes_left = 0;
    f.tail_blocks = 0;
  }
  std::string done;
  ASSERT_EQ(commuter_download_file_form(back, kKey, &done), 0);
  ASSERT_EQ(commuter_save_resume(commuter_download_resume_path(local), done, &temp), 0);
  commuter_download_record complete;
  // Same path and same temporary file as before, so only the counters in the record turn the
  // answer from "continue" into "complete".
  EXPECT_EQ(commuter_load_download_resume(local, kKey, &temp, kNow, &complete), kResumeComplete);
  // The first removal succeeding shows that loading a complete download leaves its resume file in
  // place; the second finds nothing and reports failure. The call takes the local path, not the
  // resume path.
  EXPECT_EQ(commuter_curlrunner::commuter_remove_resume_file(local), 0);
  EXPECT_EQ(commuter_curlrunner::commuter_remove_resume_file(local), kCommuterFailed);
  // Without a key nothing is written.
  EXPECT_EQ(commuter_download_file_form(back, "", &done), kCommuterBadState);
}

// Takes its argument by value, so the caller's good bytes stay intact. XOR with 1 always yields a
// different byte; at must be below the size.
std::string Flip(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

// The enciphered text of a file form with its decoded bytes changed by `change`.
std::string ChangeSealed(const std::string& file, size_t text_offset, void (*change)(std::string&)) {
  std::string sealed;
  EXPECT_TRUE(wnetutils::Base64Decode(file.substr(text_offset), sealed));
  change(sealed);
  return file.substr(0, text_offset) + wnetutils::Base64Encode(sealed);
}

// Runs every case through the real loader and expects the same four things: a fresh start, the
// file gone, one refusal line in the log, and neither the key nor the validator in any line.
TEST_F(CommuterResume, EveryDamagedOrForeignDownloadFileIsRefusedDeletedAndLogsNoSecret) {
  const std::wstring local = Local("target.bin");
  commuter_file_t temp;
  ASSERT_TRUE(temp.open(Vek::FilePath(local + kDownloadTemporarySuffix), kCommuterOpenReadWrite | kCommuterOpenAlways));
  const WrittenDownload written = MakeWritten(local, &temp);
  const std::string& good = written.file_form;
  // A download file is a fixed header, then one fixed-size record per fragment, then the
  // enciphered text in Base64. Everything before this offset is readable, and the flips below go
  // through it byte by byte.
  const size_t text_offset = kDownloadHeaderBytes + kRecordBytes * written.record.fragments.size();

  struct Case {
    std::string what;
    std::string bytes;
    std::string key;
    int64_t now;
    // Leaves the resume file good and changes the downloaded data instead, to show that the record
    // is also checked against the temporary file.
    bool damage_data;
    const char* check;  // the check the log line names, or null for any
  };
  // The cases with a named check each change one thing, so the log must name that check. The age
  // case is one microsecond past the limit, and the magic case swaps only the first four bytes.
  std::vector<Case> cases = {
      {"older magic", "CMT2" + good.substr(4), std::string(kKey), kNow, false, "magic"},
      {"another key", good, "another-key-of-the-same-length!!", kNow, false, "authentication"},
      {"too old on the platform clock", good, std::string(kKey), kNow + kDownloadMaxAgeUs + 1, false, "too old"},
      {"tail of the written bytes changed", good, std::string(kKey), kNow, true, "tail crc"},
      {"ciphertext changed", ChangeSealed(good, text_offset, [](std::string& s) { s[20] ^= 0x40; }), std::string(kKey),
       kNow, false, "authentication"},
      {"tag changed", ChangeSealed(good, text_offset, [](std::string& s) { s.back() ^= 0x01; }), std::string(kKey),
       kNow, false, "authentication"},
      {"another cipher version", ChangeSealed(good, text_offset, [](std::string& s) { s[0] = 2; }), std::string(kKey),
       kNow, false, "authentication"},
  };
  // Made (so it says) long before 1970: its age is beyond any number, so it is too old.
  commuter_download_record ancient = written.record;
  // The age, now minus this value, does not fit in 64 bits: kNow plus nearly 2^63 is above the
  // largest int64_t. The loader has to answer "too old" without relying on that subtraction.
  ancient.created_us = std::numeric_limits<int64_t>::min() + 1;
  std::string ancient_form;
  // Sealed with the right key, so age is the only reason left to refuse it. Making the form
  // succeeds, as the writer does not judge the date.
  ASSERT_EQ(commuter_download_file_form(ancient, kKey, &ancient_form), 0);
  cases.push_back({"made long before 1970", ancient_form, std::string(kKey), kNow, false, "too old"});
  // Each byte of the header and the records: a changed offset, size or flag never passes.
  for (size_t at = 4; at < text_offset; ++at) {
    cases.push_back({"byte " + std::to_string(at) + " flipped", Flip(good, at), std::string(kKey), kNow, false, nullptr});
  }
  // Every truncation.
  for (size_t length = 0; length < good.size(); ++length) {
    cases.push_back({"cut to " + std::to_string(length), good.substr(0, length), std::string(kKey), kNow, false, nullptr});
  }
  const std::string resume = Narrow(commuter_download_resume_path(local));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, because the refusal before it deleted the file.
    ASSERT_TRUE(wnet_test::WriteWholeFile(resume, c.bytes));
    if (c.damage_data) {
      // Offset 999 is the last byte written, so it lies inside the recorded tail. It is restored
      // after the case, or all later loads would fail for the wrong reason.
      ASSERT_EQ(temp.write_at(999, "#", 1), 1);
    }
    // Emptied just before the load so that the refusal counted below belongs to this case.
    ambit::ClearMemoryLog();
    commuter_download_record out;
    EXPECT_EQ(commuter_load_download_resume(local, c.key, &temp, c.now, &out), kResumeFresh);
    EXPECT_FALSE(std::filesystem::exists(resume));
    int refusals = 0;
    for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) {
      // Looked for in every entry, before the filter on refusal lines, so a leak in an unrelated
      // message fails too.
      EXPECT_EQ(entry.message.find(std::string(kKey)), std::string::npos);
      EXPECT_EQ(entry.message.find("etag-secret-value"), std::string::npos);
      if (entry.message.find("resume file refused") == std::string::npos) continue;
      ++refusals;
      if (c.check != nullptr) {
        EXPECT_NE(entry.message.find(std::string("(") + c.check + ")"), std::string::npos);
      }
    }
    EXPECT_EQ(refusals, 1);
    if (c.damage_data) {
      ASSERT_EQ(temp.write_at(999, "l", 1), 1);  // 'a' + 999 % 26
    }
  }
  // The good file still reads, so the refusals came from the damage.
  ASSERT_TRUE(wnet_test::WriteWholeFile(resume, good));
  commuter_download_record out;
  EXPECT_EQ(commuter_load_download_resume(local, kKey, &temp, kNow, &out), kResumeRecord);
}

// Twelve MiB in parts of 5, 5 and 2 MiB at offsets 0, 5 and 10 MiB. The parts stand for the three
// states a load treats differently or must keep: done with an ETag, under way, and not begun.
commuter_upload_record MakeUpload() {
  commuter_upload_record record;
  record.created_us = kNow;
  record.source_size = 12 * kMiB;
  record.source_modified_us = kNow - 5;
  record.end_count = 2;
  // Negative, so the round trip shows that the sign survives the file.
  record.last_result = -14;
  record.digest = std::string(64, 'd');
  record.metadata = "server-metadata";
  record.upload_id = "upload-id-1";
  record.path = "server/path";
  for (int i = 0; i < 3; ++i) {
    commuter_upload_part part;
    part.offset = static_cast<uint64_t>(i) * 5 * kMiB;
    part.length = static_cast<uint32_t>(i < 2 ? 5 * kMiB : 2 * kMiB);
    record.parts.push_back(part);
  }
  record.parts[0].flags = kPartDone;
  record.parts[0].etag = "etag-of-part-1";
  record.parts[1].flags = kPartActive | kPartDataRead;
  record.parts[1].sent = 777;
  return record;
}

TEST_F(CommuterResume, UploadRoundTripAndRefusals) {
  const commuter_upload_record record = MakeUpload();
  std::string good;
  ASSERT_EQ(commuter_upload_file_form(record, kKey, &good), 0);
  // The digest travels enciphered with the other texts.
  EXPECT_EQ(good.find(record.digest), std::string::npos);
  EXPECT_EQ(good.find("upload-id-1"), std::string::npos);
  const std::wstring path = Local("upload.qxupldcfg");
  ASSERT_EQ(commuter_save_resume(path, good, nullptr), 0);
  commuter_upload_record back;
  // The loader is given the source's present size and modification time, and resumes only when
  // both equal those in the record.
  ASSERT_EQ(commuter_load_upload_resume(path, kKey, kNow, record.source_size, record.source_modified_us, &back),
            kResumeRecord);
  EXPECT_EQ(back.digest, record.digest);
  EXPECT_EQ(back.metadata, record.metadata);
  EXPECT_EQ(back.upload_id, record.upload_id);
  EXPECT_EQ(back.path, record.path);
  EXPECT_EQ(back.end_count, 2);
  EXPECT_EQ(back.last_result, -14);
  ASSERT_EQ(back.parts.size(), 3u);
  EXPECT_EQ(back.parts[0].etag, "etag-of-part-1");
  EXPECT_EQ(back.parts[1].sent, 0u);           // parts not done start over
  EXPECT_EQ(back.parts[1].flags, kPartDataRead);  // and lose their active mark

  struct Case {
    const char* what;
    std::string bytes;
    int64_t size;
    int64_t modified;
    int64_t now;
  };
  // The enciphered texts start after the header and the three part records; flipping a byte ten
  // further on lands inside them.
  const size_t digest_offset = kUploadHeaderBytes + kRecordBytes * 3;
  std::vector<Case> cases = {
      {"source size changed", good, record.source_size + 1, record.source_modified_us, kNow},
      {"source modified again", good, record.source_size, record.source_modified_us + 1, kNow},
      {"too old", good, record.source_size, record.source_modified_us, kNow + kUploadMaxAgeUs + 1},
      {"a part record changed", Flip(good, kUploadHeaderBytes + 4), record.source_size, record.source_modified_us, kNow},
      {"the end counter changed", Flip(good, 40), record.source_size, record.source_modified_us, kNow},
      {"ciphertext changed", Flip(good, digest_offset + 10), record.source_size, record.source_modified_us, kNow},
      {"cut short", good.substr(0, good.size() - 1), record.source_size, record.source_modified_us, kNow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wnet_test::WriteWholeFile(Narrow(path), c.bytes));
    commuter_upload_record out;
    EXPECT_EQ(commuter_load_upload_resume(path, kKey, c.now, c.size, c.modified, &out), kResumeFresh);
    EXPECT_FALSE(std::filesystem::exists(Narrow(path)));
  }
  // A record of one part is never written.
  commuter_upload_record single = record;
  single.parts.resize(1);
  EXPECT_EQ(commuter_upload_file_form(single, kKey, &good), kCommuterBadState);
}

// A record that a reader would refuse, or read back other than it was, is never written: saving it
// would only lose the transfer's progress at the next start.
TEST_F(CommuterResume, NothingIsSavedThatAReaderWouldRefuseOrReadOtherwise) {
  commuter_download_record download;
  ASSERT_EQ(commuter_create_download_record(10 * kMiB, kValidator, 0, 0, 0, kNow, &download), 0);
  struct DownloadCase {
    const char* what;
    void (*change)(commuter_download_record&);
  };
  // The limits are met exactly by the unchanged record, so one byte more is enough: fragment 1
  // starts at 5242880 and with 5242881 left would end at 10485761, one past the total.
  const DownloadCase downloads[] = {
      {"a fragment beyond the total size", [](commuter_download_record& r) { r.fragments[1].bytes_left += 1; }},
      {"a fragment starting beyond the total size",
       [](commuter_download_record& r) { r.fragments[1].next_offset = static_cast<uint64_t>(r.total_size) + 1; }},
      {"a negative total size", [](commuter_download_record& r) { r.total_size = -1; }},
      {"more than four tail blocks", [](commuter_download_record& r) { r.fragments[0].tail_blocks = 5; }},
      {"a tail longer than what was written",
       [](commuter_download_record& r) {
         r.fragments[0].tail_blocks = 4;
         r.fragments[0].next_offset = 100;
       }},
      {"a validator with a NUL", [](commuter_download_record& r) { r.validator.assign("W/\"a\0b\"", 7); }},
  };
  std::string form;
  // The unchanged record must pass first; otherwise the refusals below would prove nothing.
  ASSERT_EQ(commuter_download_file_form(download, kKey, &form), 0);
  for (const DownloadCase& c : downloads) {
    SCOPED_TRACE(c.what);
    commuter_download_record changed = download;
    c.change(changed);
    EXPECT_EQ(commuter_download_file_form(changed, kKey, &form), kCommuterBadState);
  }
  // A fragment that is done is not checked by readers, so it may say anything.
  commuter_download_record done = download;
  // Assigned, not added, so the active mark goes as well. The 2^62 bytes on the next line would be
  // far beyond the total if this fragment were checked.
  done.fragments[1].flags = kFragmentDone;
  done.fragments[1].bytes_left = 1ull << 62;
  EXPECT_EQ(commuter_download_file_form(done, kKey, &form), 0);

  const commuter_upload_record upload = MakeUpload();
  struct UploadCase {
    const char* what;
    void (*change)(commuter_upload_record&);
  };
  // The NULs replace a character in place, so each text keeps its length and only its content can
  // be the reason. The ETag case uses part 0, the one that has an ETag.
  const UploadCase uploads[] = {
      {"a part beyond the source", [](commuter_upload_record& r) { r.parts[2].length += 1; }},
      {"a part starting beyond the source",
       [](commuter_upload_record& r) { r.parts[2].offset = static_cast<uint64_t>(r.source_size) + 1; }},
      {"an empty part", [](commuter_upload_record& r) { r.parts[2].length = 0; }},
      {"a negative source size", [](commuter_upload_record& r) { r.source_size = -1; }},
      {"a digest with a NUL", [](commuter_upload_record& r) { r.digest[3] = '\0'; }},
      {"metadata with a NUL", [](commuter_upload_record& r) { r.metadata[3] = '\0'; }},
      {"an upload id with a NUL", [](commuter_upload_record& r) { r.upload_id[3] = '\0'; }},
      {"a path with a NUL", [](commuter_upload_record& r) { r.path[3] = '\0'; }},
      {"a part ETag with a NUL", [](commuter_upload_record& r) { r.parts[0].etag[3] = '\0'; }},
  };
  ASSERT_EQ(commuter_upload_file_form(upload, kKey, &form), 0);
  for (const UploadCase& c : uploads) {
    SCOPED_TRACE(c.what);
    commuter_upload_record changed = upload;
    c.change(changed);
    EXPECT_EQ(commuter_upload_file_form(changed, kKey, &form), kCommuterBadState);
  }
}

// Names, shares and tags full of dots, slashes and reserved characters must still give base/user
// folder/last folder/file, never a path that climbs out.
TEST_F(CommuterResume, HostileIdentifiersStayUnderTheBaseFolder) {
  const std::wstring base = Vek::Utf8ToWide(folder_.path());
  const std::wstring source = L"/data/source file.bin";
  struct Case {
    const wchar_t* user;
    const wchar_t* share;
    const wchar_t* tag;
    int channel;
    // False only for an empty user, which yields no path; an empty share or tag is accepted.
    bool expect_path;
  };
  const Case cases[] = {
      {L"..", L"..", L"../../etc/passwd", 64, true},
      {L".", L".", L"", 66, true},
      {L"a/../../b", L"/etc", L"t", 0, true},
      {L"x\\y", L"s:h*a<r>e?|\"", L"\x01tag", 1, true},
      {L"user", L"", L"plain-tag", 7, true},
      {L"", L"share", L"t", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Vek::WideToUtf8(c.user));
    commuter_mlpupld_attr_t upload;
    upload.user_jid = c.user;
    upload.share_jid = c.share;
    upload.resume_tag = c.tag;
    upload.channel_type = c.channel;
    // The parent (user) folder is the host's; the last one is made when missing.
    std::filesystem::create_directories(folder_.path() + "/" +
                                        Vek::WideToUtf8(commuter_escape_name(c.user, true)));
    const std::wstring path = commuter_upload_resume_path(base, source, upload);
    if (!c.expect_path) {
      EXPECT_TRUE(path.empty());
      continue;
    }
    const std::filesystem::path file(Vek::WideToUtf8(path));
    const std::filesystem::path parent = file.parent_path();
    // Two steps up from the file's folder must be the base itself, so each identifier became
    // exactly one path component, whatever separators it held.
    EXPECT_EQ(parent.parent_path().parent_path(), std::filesystem::path(folder_.path()));
    // A path equal to its normal form has no "." or ".." component left in it.
    EXPECT_EQ(file.lexically_normal(), file);
    const std::string name = file.filename().string();
    // The suffix is ten characters long, so this difference is 10 only when it stands at the very
    // end.
    EXPECT_EQ(name.size() - name.find(".qxupldcfg"), 10u);
    char channel[16];
    std::snprintf(channel, sizeof(channel), "_%x", static_cast<unsigned>(c.channel));
    // The channel follows in hexadecimal, 64 giving "_40", after exactly 64 characters in every
    // case. The length of the tag therefore does not change the length of the name.
    EXPECT_EQ(name.find(channel), 64u) << name;
    struct stat st {};
    // Only the user folder was created above, so finding this one shows that the path call made
    // it, open to its owner alone.
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Beside the source when the attributes ask for it.
  commuter_mlpupld_attr_t beside;
  // With this set the base plays no part in the result, and the user and share can stay unset.
  beside.resume_beside_file = 1;
  EXPECT_EQ(commuter_upload_resume_path(base, source, beside), source + L".qxupldcfg");
}

TEST_F(CommuterResume, SavesPacedToOncePerSecond) {
  commuter_resume_pace pace;
  // A pace that has saved nothing is due at once, so the first save does not wait.
  EXPECT_TRUE(pace.due(kNow));
  pace.saved(kNow);
  // The interval's end is inclusive: one microsecond short is too early, the full interval is due.
  EXPECT_FALSE(pace.due(kNow + commuter_resume_pace::kIntervalUs - 1));
  EXPECT_TRUE(pace.due(kNow + commuter_resume_pace::kIntervalUs));
  EXPECT_TRUE(pace.due(kNow - 1));  // a clock that went back does not stop saves
}

TEST_F(CommuterResume, AWriterKilledAtAnyMomentLeavesAFileThatReadsBackWhole) {
  const std::string writer = COMMUTER_RESUME_WRITER;
  // The writer is a separate program whose path the build supplies; the test is skipped when it is
  // not there.
  WNET_SKIP_UNLESS_BINARY(writer);
  const std::wstring local = Local("killed.bin");
  // A fixed seed repeats the same delays on each run, though where the writer stands when killed
  // still depends on scheduling.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay(0, 30);
  const std::string resume = Narrow(commuter_download_resume_path(local));
  int resumed = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    wnet_test::ServerProcess child;
    ASSERT_TRUE(child.Start({writer, {Narrow(local), std::string(kKey)}, "", "", {}}));
    // Killed while it saves: once its first record is there, after a random moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Also ends when the child exits or ten seconds pass, so a broken writer cannot hang the test.
    // Nothing is removed between rounds, so a later round can find the earlier file and go
    // straight to the delay.
    while (!std::filesystem::exists(resume) && child.Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(child.pid(), SIGKILL);
    (void)child.Stop();
    // Opened only after the child was killed and stopped, so nothing else is writing when the load
    // compares the tail.
    commuter_file_t temp;
    ASSERT_TRUE(temp.open(Vek::FilePath(local + kDownloadTemporarySuffix), kCommuterOpenReadWrite | kCommuterOpenAlways));
    ambit::ClearMemoryLog();
    commuter_download_record record;
    const commuter_resume_load load = commuter_load_download_resume(local, kKey, &temp, kNow, &record);
    // Never a refusal: either no save happened yet, or the last whole one reads back.
    for (const ambit::LogEntry& entry : ambit::MemoryLogSnapshot()) {
      EXPECT_EQ(entry.message.find("resume file refused"), std::string::npos) << entry.message;
    }
    if (load == kResumeRecord) {
      ++resumed;
      EXPECT_EQ(record.validator, kValidator);
    }
    // No temporary of the killed save is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      EXPECT_EQ(entry.path().filename().string().find(".qxfragcfg.tmp"), std::string::npos);
    }
  }
  // Stricter than the checks in the loop: a round that starts afresh, even without a refusal,
  // makes the count fall short.
  EXPECT_EQ(resumed, 25);
}

}  // namespace
