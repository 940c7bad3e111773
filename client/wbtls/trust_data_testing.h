// A seam for tests only: replaces the built-in trust data with sets made at test time (test roots,
// test CT log keys). Call before anything in the process reads the data (the built-in root pool
// and the CT log store keep what they read on first use); not for concurrent use. Nothing of the
// library calls these, no setting reaches them, and they are not exported from libwNet.so.
#pragma once

#include <string>
#include <vector>

#include "wbtls/trust_data.h"

namespace wbtls::testing {

void SetBuiltinRootBundleForTesting(std::string pem);
void SetWebPKIRootsForTesting(const std::vector<std::string>& fingerprints);
void SetBuiltinCTLogsForTesting(std::vector<CTLogInfo> logs);

}  // namespace wbtls::testing
