// The multi handle wrapper: its list of handles, the advanced download that can be taken out and
// put back, and the wake-up probe.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>

#include "wNet/request/curl_multi_obj.h"

namespace {

using QV_webservice::httprequest::CQXCurlMultiObj;

struct Easy {
  Easy() : handle(curl_easy_init()) {}
  ~Easy() { curl_easy_cleanup(handle); }
  CURL* handle;
};

TEST(CurlMultiObj, WakeUpProbeSucceedsOnThisLibcurl) {
  CQXCurlMultiObj multi;
  ASSERT_NE(multi.GetMultiHandle(), nullptr);
  EXPECT_TRUE(multi.IsWakeupAvailable());
}

TEST(CurlMultiObj, HandlesAreListedOnceAndRemovedOnlyWhenListed) {
  CQXCurlMultiObj multi;
  Easy a;
  Easy b;
  EXPECT_EQ(multi.AddHandle(nullptr, 0), 0);
  EXPECT_EQ(multi.RemoveHandle(nullptr), 0);
  EXPECT_EQ(multi.RemoveHandle(a.handle), 0);  // not listed
  ASSERT_EQ(multi.AddHandle(a.handle, 0), 1);
  EXPECT_EQ(multi.AddHandle(a.handle, 0), 0);  // libcurl refuses a second add: the list is unchanged
  ASSERT_EQ(multi.AddHandle(b.handle, 0), 1);
  EXPECT_EQ(multi.HandleCount(), 2u);
  EXPECT_EQ(multi.RemoveHandle(a.handle), 1);
  EXPECT_EQ(multi.RemoveHandle(a.handle), 0);
  EXPECT_EQ(multi.HandleCount(), 1u);
}

TEST(CurlMultiObj, TheAdvancedDownloadIsSuspendedOnceAndForgottenWhenRemoved) {
  CQXCurlMultiObj multi;
  Easy advanced;
  ASSERT_EQ(multi.AddHandle(advanced.handle, 1), 1);
  EXPECT_EQ(multi.AdvancedDownloadHandle(), advanced.handle);
  int running = -1;
  multi.Execute(running, 1);
  EXPECT_TRUE(multi.IsSuspended());
  multi.Execute(running, 1);
  EXPECT_TRUE(multi.IsSuspended());
  EXPECT_EQ(multi.HandleCount(), 1u);
  multi.Execute(running, 0);
  EXPECT_FALSE(multi.IsSuspended());
  EXPECT_EQ(multi.RemoveHandle(advanced.handle), 1);
  EXPECT_EQ(multi.AdvancedDownloadHandle(), nullptr);
  multi.Execute(running, 1);  // nothing left to take out
  EXPECT_FALSE(multi.IsSuspended());
  EXPECT_EQ(running, 0);
}

}  // namespace
