// The "Content-Range" reader: the forms servers send, and everything a hostile or broken server
// might send instead.
#include <gtest/gtest.h>

#include <string>

#include "wNet/filexfer/content_range.h"

namespace {

struct RangeCase {
  const char* text;
  bool ok;
  int64_t first, last, total;
};

TEST(ContentRange, ReadsTheFormsServersSendAndRefusesTheRest) {
  const RangeCase cases[] = {
      {"bytes 100-199/1000", true, 100, 199, 1000},
      {"bytes 0-0/1", true, 0, 0, 1},
      {"bytes 0-9/*", true, 0, 9, -1},
      {"bytes */1000", true, -1, -1, 1000},
      {"  BYTES\t5-5/6 ", true, 5, 5, 6},
      {"bytes 9223372036854775806-9223372036854775806/9223372036854775807", true, 9223372036854775806,
       9223372036854775806, 9223372036854775807},
      {"", false, 0, 0, 0},
      {"bytes", false, 0, 0, 0},
      {"bytes ", false, 0, 0, 0},
      {"items 0-9/10", false, 0, 0, 0},
      {"bytes=0-9/10", false, 0, 0, 0},
      {"bytes 10-5/100", false, 0, 0, 0},         // reversed
      {"bytes 0-10/10", false, 0, 0, 0},          // past the total
      {"bytes -1-9/10", false, 0, 0, 0},
      {"bytes 0-9", false, 0, 0, 0},
      {"bytes 0-9/", false, 0, 0, 0},
      {"bytes 0-9/10x", false, 0, 0, 0},
      {"bytes 0 - 9/10", false, 0, 0, 0},
      {"bytes */*", false, 0, 0, 0},
      {"bytes 1-99999999999999999999/5", false, 0, 0, 0},  // past int64
      {"bytes 0-9/10, bytes 20-29/30", false, 0, 0, 0},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The 7s are markers that no accepted row expects. A refused text must leave `first` at 7, and
    // an accepted one must overwrite all three fields, or the comparison with the row fails.
    wXfer::ContentRange range{7, 7, 7};
    EXPECT_EQ(wXfer::ParseContentRange(c.text, &range), c.ok);
    if (c.ok) {
      EXPECT_EQ(range.first, c.first);
      EXPECT_EQ(range.last, c.last);
      EXPECT_EQ(range.total, c.total);
    } else {
      EXPECT_EQ(range.first, 7);  // untouched
    }
  }
}

}  // namespace
