// A test whose TLS requests trust the run's test PKI (the "tls.ca_file" setting), undone after it.
#pragma once

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"

namespace wnet_request_test {

class TrustsTestPki : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(pki_.ok()) << pki_.error();
    platform::settings::Set("tls.ca_file", Json::Value(pki_.ca_bundle_file()));
  }
  void TearDown() override { platform::settings::Set("tls.ca_file", Json::Value()); }

  wnet_test::TestFolder folder_;
  wnet_test::TestPki pki_{folder_.path()};
};

}  // namespace wnet_request_test
