// The response buffer: page growth, the big-response limit and 32-bit length safety.
#include "wNet/request/response_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ambit/log.h"

namespace QV_webservice::httprequest {
namespace {

// Matches only the fixed start of the message, so the size logged after it is not checked. It
// searches the whole memory log: a test that expects no entry, or a new one, has to clear the log
// first.
bool LoggedTooHuge() {
  for (const auto& entry : ambit::MemoryLogSnapshot()) {
    if (entry.message.find("CQVResponse::CheckSize, response size is too huge, (uint32_t)destSize = ") == 0) {
      return true;
    }
  }
  return false;
}

TEST(ResponseBuffer, GrowsInPagesAsDocumented) {
  CQVResponse buffer;
  std::vector<char> bytes(9000, 'x');
  ASSERT_EQ(buffer.AppendData(bytes.data(), 1, 5000), 1);
  // 5000 bytes need two pages of 4096.
  EXPECT_EQ(buffer.GetCapacity(), 8192u);
  ASSERT_EQ(buffer.AppendData(bytes.data(), 1, 4000), 1);
  // The step is the new total rounded up to pages, added to the old capacity: 9000 gives 12288,
  // and 8192 + 12288 = 20480.
  EXPECT_EQ(buffer.GetCapacity(), 8192u + 12288u);
  EXPECT_EQ(buffer.GetDataLen(), 9000u);
  EXPECT_EQ(std::string(buffer.GetData(), buffer.GetDataLen()), std::string(9000, 'x'));
}

TEST(ResponseBuffer, SmallFirstAppendTakesOnePage) {
  CQVResponse buffer;
  ASSERT_EQ(buffer.AppendData("abc", 1, 3), 1);
  EXPECT_EQ(buffer.GetCapacity(), 4096u);
  // The byte count is the product of the last two arguments, here one item of 2 bytes.
  ASSERT_EQ(buffer.AppendData("de", 2, 1), 1);
  EXPECT_EQ(std::string(buffer.GetData(), buffer.GetDataLen()), "abcde");
}

TEST(ResponseBuffer, RefusesMoreThanTheLimitWithoutFlag) {
  ambit::ClearMemoryLog();
  CQVResponse buffer;
  std::vector<char> bytes(CQVResponse::kMaxNormalResponseBytes, 'a');
  // Filling in two steps leaves the capacity above the limit, so the refusal of one more byte
  // below comes from the limit and not from a lack of room.
  ASSERT_EQ(buffer.AppendData(bytes.data(), 1, 4000), 1);
  // Exactly 0x100000 bytes are allowed; one more is not, even though the capacity has room.
  ASSERT_EQ(buffer.AppendData(bytes.data(), 1, CQVResponse::kMaxNormalResponseBytes - 4000), 1);
  EXPECT_FALSE(LoggedTooHuge());
  const uint32_t capacity = buffer.GetCapacity();
  ASSERT_GT(capacity, CQVResponse::kMaxNormalResponseBytes);
  EXPECT_EQ(buffer.AppendData("z", 1, 1), 0);
  // A refused append changes neither the length nor the capacity.
  EXPECT_EQ(buffer.GetDataLen(), CQVResponse::kMaxNormalResponseBytes);
  EXPECT_EQ(buffer.GetCapacity(), capacity);
  EXPECT_TRUE(LoggedTooHuge());
}

TEST(ResponseBuffer, FirstAllocationIsLimitedToo) {
  CQVResponse buffer;
  std::vector<char> bytes(CQVResponse::kMaxNormalResponseBytes + 1, 'a');
  EXPECT_EQ(buffer.AppendData(bytes.data(), 1, bytes.size()), 0);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  buffer.SetBigResponseFlag(1);
  // The same append passes once the flag is set, so the earlier refusal left the buffer usable.
  EXPECT_EQ(buffer.AppendData(bytes.data(), 1, bytes.size()), 1);
}

TEST(ResponseBuffer, FlagAllowsGrowthPastLimit) {
  CQVResponse buffer;
  buffer.SetBigResponseFlag(1);
  std::vector<char> chunk(16384, 'b');
  // 64 chunks make exactly 0x100000 bytes; the 65th is the first to pass the limit.
  for (int i = 0; i < 70; ++i) ASSERT_EQ(buffer.AppendData(chunk.data(), 1, chunk.size()), 1);
  EXPECT_EQ(buffer.GetDataLen(), 70u * 16384u);
  EXPECT_GT(buffer.GetDataLen(), CQVResponse::kMaxNormalResponseBytes);
}

TEST(ResponseBuffer, CheckSizeRefusesOverLimitAfterFirstAllocation) {
  CQVResponse buffer;
  // Makes the first allocation, so the calls below meet a buffer that already has memory. No data
  // is stored, so these 100 bytes do not count towards the limit.
  ASSERT_EQ(buffer.CheckSize(100), 1);
  EXPECT_EQ(buffer.CheckSize(0x100000), 1);
  EXPECT_EQ(buffer.CheckSize(0x100000 * 2), 0);
  buffer.SetBigResponseFlag(1);
  EXPECT_EQ(buffer.CheckSize(0x100000 * 2), 1);
}

TEST(ResponseBuffer, LengthCannotWrap) {
  ambit::ClearMemoryLog();
  CQVResponse buffer;
  // With the flag set, the 0x100000 limit cannot be what refuses the calls below.
  buffer.SetBigResponseFlag(1);
  ASSERT_EQ(buffer.AppendData("abcd", 1, 4), 1);
  // A size product or a total above 32 bits is refused before anything is allocated or copied.
  EXPECT_EQ(buffer.AppendData("abcd", std::numeric_limits<size_t>::max() / 2, 4), 0);
  // The 4 bytes held plus 0xFFFFFFFF would wrap to 3 in 32 bits. The source has only a few bytes,
  // so the refusal must come before the copy.
  EXPECT_EQ(buffer.AppendData("abcd", 1, size_t{std::numeric_limits<uint32_t>::max()}), 0);
  // Cut to 32 bits this length would be 0 and pass for an empty append.
  EXPECT_EQ(buffer.AppendData("abcd", 1, size_t{1} << 33), 0);
  EXPECT_EQ(buffer.GetDataLen(), 4u);
  EXPECT_TRUE(LoggedTooHuge());
  // A capacity that would pass 32 bits is refused too.
  EXPECT_EQ(buffer.CheckSize(std::numeric_limits<uint32_t>::max()), 0);
  EXPECT_EQ(std::string(buffer.GetData(), buffer.GetDataLen()), "abcd");
}

TEST(ResponseBuffer, NullSourceAndResetKeepFlag) {
  CQVResponse buffer;
  EXPECT_EQ(buffer.AppendData(nullptr, 1, 1), 0);
  buffer.SetBigResponseFlag(1);
  ASSERT_EQ(buffer.AppendData("xy", 1, 2), 1);
  // Drops the memory, the length and the capacity but keeps the flag, so a buffer used again still
  // accepts big responses.
  buffer.Reset();
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetDataLen(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_EQ(buffer.GetBigResponseFlag(), 1);
}

}  // namespace
}  // namespace QV_webservice::httprequest
