// Numbers in log lines: the same text as the stream's default form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "wNet/client/log_number.h"

namespace {

// Prints each sample twice, once as a plain double through a default ostringstream and once
// wrapped in LogNumber, and requires equal text, so the stream itself is the reference. The
// samples gather where the default six significant digits change shape: 0.0001 stays fixed while
// 0.00001 becomes 1e-05, and 999999 stays whole while 1000000 becomes 1e+06.
TEST(LogNumber, WritesWhatTheStreamsDefaultFormWrites) {
  const double cases[] = {0.0,
                          -0.0,
                          1.0,
                          4096.0,
                          0.000123456789,
                          0.0001,
                          0.00001,
                          123456.0,
                          1234567.0,
                          -2.5,
                          1.0 / 3.0,
                          999999.5,
                          1e300,
                          -1e-300,
                          std::numeric_limits<double>::denorm_min(),
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN(),
                          999999.0,
                          1000000.0,
                          -999999.0,
                          -1.0,
                          9007199254740993.0,
                          0.5,
                          1e-320};
  for (double value : cases) {
    std::ostringstream stream;
    stream << value;
    std::ostringstream ours;
    ours << wNet::LogNumber{value};
    // Comparing text instead of numbers lets NaN, which is unequal to itself, and -0.0, which
    // equals 0.0, be checked too.
    EXPECT_EQ(ours.str(), stream.str()) << value;
  }
}

}  // namespace
