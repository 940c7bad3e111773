// The upload file on the real file runner: parts read into their data streams with back-pressure,
// pause and resume, the source's identity (changed, replaced, removed: 17; unreadable: 18), and a
// consumer on another thread racing the producer's parking (no lost wake-up).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "upload_test_util.h"
#include "wNet/filexfer/upload/upload_protocol.h"

namespace wnet_upload_test {
namespace {

using wXfer::UploadFileImpl;
using wXfer::UploadSourceStream;

// The tests write a source file with MakeFile, ask the UploadFileImpl for a stream by part number,
// offset and length, and start it by the same number. Once a part is started, its bytes arrive
// asynchronously, so a Read may answer READ_WAIT, and Drain turns that into a loop which sleeps
// until the stream's callback fires. A part's failure is kept in its stream and read with
// FailureOf as a code and a text. The fixture's path lets a test change, replace or remove the
// source behind the file object's back.
class UploadFileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its folder
  // and its runner.
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    ASSERT_TRUE(vorltask::GetQXTManager()->CreateTaskRunner(vorltask::kXferDownloadTaskRunner, 33, 0, 0, 0));
  }
  std::shared_ptr<UploadFileImpl> MakeFile(const std::string& name, const std::string& content) {
    path = folder.File(name);
    // Empty content leaves an existing file as it is, but the record still gets a source_size of
    // 0.
    if (!content.empty() || !std::filesystem::exists(path)) {
      EXPECT_TRUE(folder.WriteFile(name, content));
    }
    params = FileParams("http://127.0.0.1:9/up", path);
    wXfer::UploadJobParams record;
    record.id = params->id;
    record.path = params->path;
    record.source_size = static_cast<int64_t>(content.size());
    record.params = params;
    return std::make_shared<UploadFileImpl>(record);
  }
  // Reads the part on this thread, woken by the data-ready callback; answers the bytes and the
  // final status. The callback holds its own share of the wake-up state: the file runner may call
  // a copy it took just before the callback was cleared, after this function returned.
  static wXfer::SourceReadStatus Drain(const std::shared_ptr<UploadSourceStream>& stream, std::string& out,
                                       uint32_t readSize = 16384) {
    struct Wake {
      std::mutex mu;
      std::condition_variable cv;
      bool ready = false;
    };
    auto wake = std::make_shared<Wake>();
    stream->SetDataReadyCallback([wake] {
      std::lock_guard guard(wake->mu);
      wake->ready = true;
      wake->cv.notify_all();
    });
    std::string buffer(readSize, '\0');
    for (;;) {
      {
        // The flag is cleared before the Read, not after it. A callback that fires between a
        // READ_WAIT answer and the wait below then leaves ready set, and the wait returns at once.
        // Clearing it after the Read would erase that wake-up.
        std::lock_guard guard(wake->mu);
        wake->ready = false;
      }
      const UploadSourceStream::ReadResult got = stream->Read(buffer.data(), readSize);
      if (got.status == wXfer::READ_DATA) {
        out.append(buffer.data(), got.count);
        continue;
      }
      if (got.status != wXfer::READ_WAIT) {
        stream->SetDataReadyCallback(nullptr);
        return got.status;
      }
      std::unique_lock lock(wake->mu);
      // The predicate covers both a notify that came before the wait and a spurious wake-up. The
      // time limit turns a lost wake-up into a READ_WAIT result, which fails the caller's check
      // instead of hanging the run.
      if (!wake->cv.wait_for(lock, std::chrono::seconds(30), [&] { return wake->ready; })) {
        stream->SetDataReadyCallback(nullptr);
        return wXfer::READ_WAIT;  // never woken
      }
    }
  }

  TestFolder folder;
  std::string path;
  xqv::ref_auto_ptr<wXfer::UploadUrlParameters> params;
};

struct PartCase {
  const char* name;
  size_t file_size;
  int64_t offset;
  int64_t length;
  uint32_t read_size;
};

class UploadFileParts : public UploadFileTest, public ::testing::WithParamInterface<PartCase> {};

TEST_P(UploadFileParts, DeliverExactlyThePartsBytesInOrder) {
  const PartCase& c = GetParam();
  const std::string content = PatternBytes(c.file_size);
  auto file = MakeFile("source.bin", content);
  auto stream = file->GetOrCreateStream(1, c.offset, c.length);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(file->StartStream(1));
  std::string got;
  EXPECT_EQ(Drain(stream, got, c.read_size), wXfer::READ_END);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 1 MiB of raw bytes.
  EXPECT_TRUE(got == content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
  EXPECT_EQ(stream->FailureOf().first, 0);
  EXPECT_FALSE(file->StartStream(1));  // finished
}

// An empty part must end with READ_END and no byte. In whole_small the read size of 7 exceeds the
// single byte there is. middle_range covers the bytes from 100001 up to but not including 400008,
// so neither end falls on a multiple of its read size, 65536.
INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFileParts,
    ::testing::Values(PartCase{"empty_part", 100, 0, 0, 100},
                      PartCase{"whole_small", 1, 0, 1, 7},
                      // More than eight pieces: the ninth waits parked until the consumer reads.
                      PartCase{"backpressure", 1 << 20, 0, 1 << 20, 1000},
                      PartCase{"middle_range", 600000, 100001, 300007, 65536}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadFileTest, StartingTwiceIsHarmlessAndTwoAskersShareAStream) {
  auto file = MakeFile("a.bin", PatternBytes(1000));
  std::shared_ptr<UploadSourceStream> a, b;
  // The other thread writes a, which is read only after the join, so the two askers race inside
  // GetOrCreateStream and nowhere else.
  std::thread other([&] { a = file->GetOrCreateStream(2, 0, 1000); });
  b = file->GetOrCreateStream(2, 0, 1000);
  other.join();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(file->StartStream(2));
  // The second start also answers true but must not queue the part again: a part read twice would
  // give more than the 1000 bytes checked below.
  EXPECT_TRUE(file->StartStream(2));
  std::string got;
  EXPECT_EQ(Drain(a, got), wXfer::READ_END);
  EXPECT_EQ(got.size(), 1000u);
  file->RemoveStream(7);  // no such part: nothing
  file->Stop();
  file->Stop();
  // Stop makes the file forget its streams, even though a and b still hold this one.
  EXPECT_EQ(file->FindStream(2), nullptr);
}

TEST_F(UploadFileTest, APauseDropsNoByteAndRepeatsNone) {
  const std::string content = PatternBytes(3 << 20);
  auto file = MakeFile("p.bin", content);
  auto stream = file->GetOrCreateStream(1, 0, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(file->StartStream(1));
  std::string got;
  std::string buffer(10000, '\0');
  // Take some bytes, pause, take what is buffered, resume, take the rest.
  while (got.size() < 500000) {
    // No callback is set here, so READ_WAIT simply tries again. The loop ends with between 500000
    // and 509999 bytes taken.
    const auto r = stream->Read(buffer.data(), 10000);
    if (r.status == wXfer::READ_DATA) got.append(buffer.data(), r.count);
  }
  file->PauseStream(1);
  EXPECT_EQ(stream->state(), wXfer::PAUSED);
  // Bytes buffered before the pause can still be read. The loop takes at most 200 * 10000 bytes,
  // so got stays at or below 2509999 of the 3145728, and at least 635729 bytes are left for after
  // the resume.
  for (int i = 0; i < 200; ++i) {
    const auto r = stream->Read(buffer.data(), 10000);
    if (r.status == wXfer::READ_DATA) got.append(buffer.data(), r.count);
    if (r.status == wXfer::READ_WAIT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Resuming takes two steps: the stream leaves the paused state first, and then the file is asked
  // to schedule it again.
  ASSERT_TRUE(stream->ActivateIfPaused());
  file->ScheduleStreamActive(stream);
  EXPECT_EQ(Drain(stream, got), wXfer::READ_END);
  EXPECT_TRUE(got == content);
}

// kModified keeps the size but changes the bytes and the modification time, kReplaced puts another
// file with equal bytes at the path, kRemoved unlinks it, and kTruncated cuts it to half its size.
enum class Change { kModified, kReplaced, kRemoved, kTruncated };

struct IdentityCase {
  const char* name;
  Change change;
  bool before_start;  // the source changes before the part starts, else while it is read
  int32_t code;
};

class UploadFileIdentity : public UploadFileTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(UploadFileIdentity, AChangedSourceFailsThePartWithSeventeen) {
  const IdentityCase& c = GetParam();
  const std::string content = PatternBytes(4 << 20);
  auto file = MakeFile("id.bin", content);
  auto first = file->GetOrCreateStream(1, 0, 1 << 20);
  auto second = file->GetOrCreateStream(2, 1 << 20, 3 << 20);
  ASSERT_TRUE(file->StartStream(1));  // opens the file and records its identity
  std::string got;
  // The first part is read to its end before the source changes, so the failure has to show in the
  // second part, which covers the remaining 3 MiB.
  ASSERT_EQ(Drain(first, got), wXfer::READ_END);
  // An ASSERT that fails in here leaves only the lambda; the test body runs on.
  const auto change = [&] {
    switch (c.change) {
      case Change::kModified: {
        // Same size, new bytes and a new modification time.
        std::string changed = content;
        changed[5] ^= 1;
        ASSERT_TRUE(WriteWholeFile(path + ".tmp", changed));
        // Copying over the path writes into the existing file, whereas the rename in the next case
        // puts a different file in its place.
        std::filesystem::copy_file(path + ".tmp", path, std::filesystem::copy_options::overwrite_existing);
        // The first entry is the access time, the second the modification time. A fixed second,
        // 12345, differs from the recorded time however coarse the file system's clock is.
        struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        break;
      }
      case Change::kReplaced:
        ASSERT_TRUE(WriteWholeFile(path + ".new", content));
        std::filesystem::rename(path + ".new", path);
        break;
      case Change::kRemoved:
        std::filesystem::remove(path);
        break;
      case Change::kTruncated:
        // The second part runs from 1 MiB to 4 MiB, so a cut at 2 MiB takes away its last 2 MiB.
        std::filesystem::resize_file(path, 2 << 20);
        break;
    }
  };
  if (c.before_start) {
    change();
    // The changed identity is noticed at the start itself, and the reason can be read from the
    // stream without any Read.
    EXPECT_FALSE(file->StartStream(2));
  } else {
    // The part is larger than what its stream buffers, so reading it is still unfinished when the
    // source changes. Drain may hand out some bytes before it meets the failure.
    ASSERT_TRUE(file->StartStream(2));
    change();
    std::string rest;
    EXPECT_EQ(Drain(second, rest), wXfer::READ_FAILED);
  }
  const auto [code, text] = second->FailureOf();
  EXPECT_EQ(code, c.code);
  if (c.code == wXfer::kUploadSourceChanged) {
    EXPECT_EQ(text, "source file changed during upload");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFileIdentity,
    ::testing::Values(IdentityCase{"modified_before", Change::kModified, true, wXfer::kUploadSourceChanged},
                      IdentityCase{"replaced_before", Change::kReplaced, true, wXfer::kUploadSourceChanged},
                      IdentityCase{"removed_before", Change::kRemoved, true, wXfer::kUploadSourceChanged},
                      IdentityCase{"modified_while_read", Change::kModified, false, wXfer::kUploadSourceChanged},
                      IdentityCase{"replaced_while_read", Change::kReplaced, false, wXfer::kUploadSourceChanged},
                      IdentityCase{"truncated_while_read", Change::kTruncated, false, wXfer::kUploadSourceChanged}),
    [](const auto& info) { return std::string(info.param.name); });

struct OpenCase {
  const char* name;
  int kind;  // 0 missing, 2 a folder, 3 a FIFO
};

class UploadFileOpen : public UploadFileTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(UploadFileOpen, ASourceThatCannotBeOpenedFailsAtOnceWithEighteen) {
  auto file = MakeFile("o.bin", "abc");
  // The regular file exists only so that the record gets a size of 3. Removing it frees the path
  // for the folder or the FIFO.
  std::filesystem::remove(path);
  switch (GetParam().kind) {
    case 0:
      break;
    case 2:
      std::filesystem::create_directory(path);
      break;
    case 3:
      // A blocking open of a FIFO for reading waits for a writer, and none comes here, so such an
      // open would hang the test.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
  }
  auto stream = file->GetOrCreateStream(0, 0, 3);
  EXPECT_FALSE(file->StartStream(0));  // returns at once, also for a FIFO nobody writes
  const auto [code, text] = stream->FailureOf();
  EXPECT_EQ(code, wXfer::kUploadSourceUnreadable);
  // rfind with position 0 tests for a prefix only; the rest of the text may differ from case to
  // case.
  EXPECT_EQ(text.rfind("source file cannot be opened: ", 0), 0u) << text;
  // A failed open does not move the stream's state; only FailureOf tells of it.
  EXPECT_EQ(stream->state(), wXfer::CREATED);
  EXPECT_FALSE(file->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadFileOpen,
                         ::testing::Values(OpenCase{"missing", 0}, OpenCase{"folder", 2},
                                           OpenCase{"fifo", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadFileTest, TheFileClosesWithItsLastOwnerAndNoChunkStaysOut) {
  // Live chunks minus free ones are those in use. With 10 live and 7 free, the baseline is 3, and
  // later counts are taken relative to it.
  const int64_t chunks = wNet::AsyncIO::ChunkPool::LiveChunks() -
                        static_cast<int64_t>(wNet::AsyncIO::ChunkPool::Instance().FreeCount());
  {
    auto file = MakeFile("c.bin", PatternBytes(2 << 20));
    auto stream = file->GetOrCreateStream(1, 0, 2 << 20);
    ASSERT_TRUE(file->StartStream(1));
    ASSERT_TRUE(file->IsOpen());
    // Let it fill and park, then drop everything mid-way.
    for (int i = 0; i < 100 && stream->Available() < UploadSourceStream::kDataStreamLimit; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Queued tasks may still hold the stream for a moment; pooled chunks are not leaks.
  const auto outstanding = [&] {
    return wNet::AsyncIO::ChunkPool::LiveChunks() - chunks -
           static_cast<int64_t>(wNet::AsyncIO::ChunkPool::Instance().FreeCount());
  };
  for (int i = 0; i < 500 && outstanding() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The result may be below zero, because chunks still in use when the baseline was taken can have
  // been returned since.
  EXPECT_LE(outstanding(), 0);
}

}  // namespace
}  // namespace wnet_upload_test
