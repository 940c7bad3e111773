// The resume saver's thread: a path's queued or syncing save that the session forgot writes
// nothing afterwards (the session deletes the resume file right after), while one it settles
// lands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "test_folder.h"
#include "veklib/utf8.h"
#include "wNet/commuter/commuter_saver.h"

namespace {

using commuter::commuter_resume_saver;

constexpr size_t kDataBytes = 1048576;  // dirty bytes each save syncs first
constexpr int kRounds = 20;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(CommuterResumeSaver, AForgottenPathGetsNothingWrittenAfterwardsASettledOneItsSave) {
  struct Case {
    const char* name;
    bool forget;
    bool lands;
  };
  const Case cases[] = {
      {"forgotten, then deleted", true, false},
      {"settled with its queue run", false, true},
  };
  commuter_resume_saver& saver = commuter_resume_saver::instance();
  const std::string block(kDataBytes, 'd');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wnet_test::TestFolder folder;
    const std::string data_path = folder.File("out.bin.qxdownload");
    const int data = ::open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(data, 0);
    for (int round = 0; round < kRounds; ++round) {
      const std::string resume = folder.File("out.bin.qxfragcfg");
      const std::wstring path = Vek::Utf8ToWide(resume);
      // Fresh dirty bytes make the saver spend a while in its sync, where a forget finds it.
      ASSERT_EQ(::pwrite(data, block.data(), block.size(), static_cast<off_t>(round) * kDataBytes),
                static_cast<ssize_t>(block.size()));
      EXPECT_EQ(saver.queue(path, "record " + std::to_string(round), ::fcntl(data, F_DUPFD_CLOEXEC, 0)), 0);
      if (c.forget) {
        saver.forget(path);
        (void)::unlink(resume.c_str());
      }
      // Whatever of the path is still in work ends here.
      EXPECT_EQ(saver.settle(path, true), 0);
      EXPECT_EQ(Exists(resume), c.lands) << "round " << round;
      (void)::unlink(resume.c_str());
    }
    ::close(data);
  }
}

}  // namespace
