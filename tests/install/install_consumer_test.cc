// The installed library as another project uses it: `cmake --install` of this build into a scratch
// prefix, then two consumer projects built against that prefix alone, one with find_package(wNet)
// and one with pkg-config, each running docs/getting-started.md's program against nginx on
// loopback (and the CMake one loading the library through the installed dlopen helper).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "server_process.h"
#include "test_folder.h"

namespace {

constexpr auto kCommandBound = std::chrono::seconds(240);

struct Outcome {
  bool exited = false;
  int code = -1;
  std::string output;  // stdout and stderr together
};

// Runs `command` with /bin/sh in `folder`, bounded; the output goes to `log` in the folder.
Outcome Shell(const wnet_test::TestFolder& folder, const std::string& command, const std::string& log,
              std::vector<std::string> env = {}) {
  wnet_test::ProcessSpec spec;
  spec.binary = "/bin/sh";
  spec.args = {"-c", command};
  spec.working_dir = folder.path();
  spec.log_file = folder.File(log);
  spec.env = std::move(env);
  wnet_test::ServerProcess process;
  Outcome outcome;
  if (!process.Start(spec)) return outcome;
  outcome.exited = process.WaitForExit(kCommandBound);
  const int status = process.Stop();
  if (outcome.exited && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
  outcome.output = process.LogText();
  return outcome;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(InstallConsumer, FindPackageAndPkgConfigProjectsBuildAndFetch) {
  WNET_SKIP_UNLESS_BINARY(wnet_test::NginxServer::kBinary);
  wnet_test::TestFolder folder("install");
  ASSERT_TRUE(folder.ok());
  const std::string prefix = folder.File("prefix");

  const Outcome install =
      Shell(folder, Quoted(WNET_CMAKE) + " --install " + Quoted(WNET_BUILD_TREE) + " --prefix " + Quoted(prefix),
            "install.log");
  ASSERT_EQ(install.code, 0) << install.output;
  for (const char* file : {"lib/libwNet.so", "lib/libwNet.so.0", "lib/libwplatform.so.0", "lib/libRaltoUwpCapture.so.0",
                           "lib/jsproxy.so", "lib/libwnet_module_host.a", "include/wNet/wNet/wnet_module.h",
                           "include/wNet/module_host.h", "include/wNet/RaltoUwpCapture.h",
                           "lib/cmake/wNet/wNetConfig.cmake", "lib/cmake/wNet/wNetConfigVersion.cmake",
                           "lib/pkgconfig/wNet.pc"}) {
    EXPECT_TRUE(Exists(prefix + "/" + file)) << file << " was not installed";
  }

  // find_package(wNet): the consumer names the prefix and nothing else.
  const std::string cmake = Quoted(WNET_CMAKE);
  const Outcome configured = Shell(
      folder,
      cmake + " -S " + Quoted(std::string(WNET_CONSUMERS_DIR) + "/consumer-cmake") + " -B cmake-build -G Ninja" +
          " -DCMAKE_PREFIX_PATH=" + Quoted(prefix) + " -DCMAKE_CXX_COMPILER=" + Quoted(WNET_CXX) +
          " -DCMAKE_CXX_FLAGS=" + Quoted(WNET_CONSUMER_FLAGS) + " -DFIRST_SOURCE=" + Quoted(WNET_FIRST_SOURCE) +
          " && " + cmake + " --build cmake-build",
      "cmake-consumer.log");
  ASSERT_EQ(configured.code, 0) << configured.output;

  // pkg-config: a Makefile with the compiler command line.
  const Outcome made = Shell(folder,
                             "make -s -f " + Quoted(std::string(WNET_CONSUMERS_DIR) + "/consumer-pkgconfig/Makefile") +
                                 " FIRST_SOURCE=" + Quoted(WNET_FIRST_SOURCE) + " CXX=" + Quoted(WNET_CXX) +
                                 " CXXFLAGS=" + Quoted(WNET_CONSUMER_FLAGS),
                             "pkgconfig-consumer.log", {"PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig"});
  ASSERT_EQ(made.code, 0) << made.output;

  wnet_test::PrivateSyncFolder sync;
  ASSERT_TRUE(sync.ok());
  wnet_test::TestFolder site("install-nginx");
  wnet_test::NginxServer nginx(site.path());
  ASSERT_TRUE(nginx.WriteFile("index.html", "from the installed library\n"));
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  const std::string settings = wnet_test::WriteSettingsFile(folder, sync);
  ASSERT_FALSE(settings.empty());
  const std::vector<std::string> env = {"WNET_SETTINGS=" + settings};
  const std::string url = Quoted(nginx.Url("/index.html"));
  for (const std::string& program : {std::string("cmake-build/first"), std::string("first")}) {
    const Outcome run = Shell(folder, "./" + program + " " + url, program == "first" ? "run-pc.log" : "run-cmake.log", env);
    EXPECT_EQ(run.code, 0) << program << "\n" << run.output;
    EXPECT_EQ(run.output, "status 200, 27 bytes\n") << program;
  }
  const Outcome loaded =
      Shell(folder, "./cmake-build/module_host_check " + Quoted(prefix + "/lib/libwNet.so.0"), "dlopen.log", env);
  EXPECT_EQ(loaded.code, 0) << loaded.output;
  EXPECT_EQ(loaded.output, "com.vorl.module.wNet serves its client\n");
}

}  // namespace
