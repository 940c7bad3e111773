// The one-driver-at-a-time check: a second thread starting a driving operation of a request while
// another thread drives it is caught at once; one thread nesting them, or threads taking turns,
// is not.
#include "wNet/request/driver_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "curl_request_test_util.h"
#include "loopback_http_server.h"

#ifdef WNET_THREAD_CHECKS

namespace wnet_request_test {
namespace {

using wNet::DriverChecker;

std::atomic<int> g_violations{0};
void CountViolation(const char*) { g_violations.fetch_add(1); }

// Counts violations instead of aborting while it lives.
class CountingHandler {
 public:
  CountingHandler() : previous_(DriverChecker::SetViolationHandlerForTesting(&CountViolation)) { g_violations = 0; }
  ~CountingHandler() { DriverChecker::SetViolationHandlerForTesting(previous_); }

 private:
  DriverChecker::ViolationHandler previous_;
};

TEST(DriverChecker, CatchesOnlyASecondThreadWhileOneDrives) {
  CountingHandler counting;
  DriverChecker checker;
  {
    const auto outer = checker.Enter("outer");
    const auto nested = checker.Enter("nested");  // the same thread nests freely
  }
  EXPECT_EQ(g_violations.load(), 0);

  std::promise<void> entered;
  std::promise<void> release;
  std::thread driver([&] {
    const auto driving = checker.Enter("driver");
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  { const auto second = checker.Enter("second"); }  // another thread while the driver drives
  EXPECT_EQ(g_violations.load(), 1);
  release.set_value();
  driver.join();

  { const auto turn = checker.Enter("next turn"); }  // threads taking turns
  EXPECT_EQ(g_violations.load(), 1);
}

TEST(DriverCheckerDeathTest, SecondThreadDrivingOneRequestStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        wnet_test::LoopbackHttpServer server;
        server.SetResponse("/held", wnet_test::ScriptedResponse::Silence());
        TestRequest t(server.Url("/held"));
        std::thread first([&] {
          int status = 0;
          (void)t.request.SyncEmitRequest(status);
        });
        first.detach();
        // The first thread is inside its transfer once the server holds its request.
        if (server.WaitForRequests(1, std::chrono::seconds(10))) (void)t.request.PrepareToExecute(nullptr);
        std::fprintf(stderr, "the second driver was not caught\n");
        std::_Exit(0);
      },
      "a second thread drives a request at once: PrepareToExecute");
}

}  // namespace
}  // namespace wnet_request_test

#endif  // WNET_THREAD_CHECKS
