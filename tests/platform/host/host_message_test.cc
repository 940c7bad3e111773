/*
 * Builds host messages with the Make functions and reads them back through the matching parsers,
 * then hands the parsers records they must refuse. A parser reports success through ParseMsg and
 * keeps the decoded fields for its getters, so the refusal cases also look at the fields
 * afterwards.
 */
#include "host/host_message.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Vek::VekMQ_Msg;
using Vek::VekMQ_MsgKind;

TEST(HostMessage, NetworkStateMessagesReadBackWhatTheHostWrote) {
  // A negative state and the largest signed 32-bit value show that the sign and the high bits
  // survive the round trip.
  for (const auto& [state, flag] : {std::pair{0, false}, {1, true}, {-7, false}, {0x7fffffff, true}}) {
    const VekMQ_Msg message = Vek::MakeNetworkStateChangedMsg(state, flag);
    Vek::CQVMBMessage_NotifyNetworkStateChanged parsed;
    ASSERT_TRUE(parsed.ParseMsg(&message)) << state;
    EXPECT_EQ(parsed.state(), state);
    EXPECT_EQ(parsed.flag(), flag);
  }
  Vek::CQVMBMessage_NotifyAppActive active;
  const VekMQ_Msg activeMsg = Vek::MakeAppActiveMsg(42);
  ASSERT_TRUE(active.ParseMsg(&activeMsg));
  EXPECT_EQ(active.reason(), 42);
  Vek::CQVMBMessage_NotifyAppInActive inactive;
  const VekMQ_Msg inactiveMsg = Vek::MakeAppInActiveMsg(-1);
  ASSERT_TRUE(inactive.ParseMsg(&inactiveMsg));
  EXPECT_EQ(inactive.reason(), -1);
}

// Every malformed record is refused and leaves the parser's fields as they were.
TEST(HostMessage, NullForeignAndMalformedRecordsAreRefused) {
  // State 5 and flag true differ from zero and false, so a parser that cleared its fields on
  // refusal would be caught below.
  VekMQ_Msg good = Vek::MakeNetworkStateChangedMsg(5, true);
  Vek::CQVMBMessage_NotifyNetworkStateChanged network;
  ASSERT_TRUE(network.ParseMsg(&good));

  // One byte too few and one too many: the body length must match exactly, not just be sufficient.
  VekMQ_Msg shortBody = good;
  shortBody.body.pop_back();
  VekMQ_Msg longBody = good;
  longBody.body.push_back(0);
  VekMQ_Msg badFlag = good;
  // Byte 4 holds the flag; 2 is neither 0 nor 1 and makes the whole record invalid.
  badFlag.body[4] = 2;
  VekMQ_Msg wrongKind = good;
  // The body stays intact, so the kind alone must cause the refusal.
  wrongKind.kind = VekMQ_MsgKind::kAppActive;
  const VekMQ_Msg empty;
  const std::vector<const VekMQ_Msg*> refused = {nullptr, &shortBody, &longBody, &badFlag, &wrongKind, &empty};
  for (const VekMQ_Msg* bad : refused) {
    EXPECT_FALSE(network.ParseMsg(bad));
    EXPECT_EQ(network.state(), 5);
    EXPECT_TRUE(network.flag());
  }

  Vek::CQVMBMessage_NotifyAppActive active;
  Vek::CQVMBMessage_NotifyAppInActive inactive;
  // Both carry the same reason, so the value cannot be what tells them apart.
  const VekMQ_Msg activeMsg = Vek::MakeAppActiveMsg(3);
  const VekMQ_Msg inactiveMsg = Vek::MakeAppInActiveMsg(3);
  EXPECT_FALSE(active.ParseMsg(nullptr));
  EXPECT_FALSE(inactive.ParseMsg(nullptr));
  EXPECT_FALSE(active.ParseMsg(&inactiveMsg));  // the kinds are not interchangeable
  EXPECT_FALSE(inactive.ParseMsg(&activeMsg));
  EXPECT_FALSE(active.ParseMsg(&good));
  EXPECT_FALSE(active.ParseMsg(&empty));
  // No parse has succeeded on this object, so the reason is still its initial 0.
  EXPECT_EQ(active.reason(), 0);
}

}  // namespace
