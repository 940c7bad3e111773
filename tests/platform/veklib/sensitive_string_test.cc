/*
 * Verifies that a sensitive string wipes its memory before giving it back, on emptying,
 * reassignment, growth, move and destruction. The strings use an allocator that inspects every
 * returned block and counts the dirty ones, and the tests read those counters afterwards.
 */
#include "veklib/sensitive_string.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Records, for every block handed back, whether it had been wiped to zero first.
struct WipeLog {
  // Static, so the narrow and wide allocators report to the same counters and each test must start
  // by resetting them.
  static inline int returned = 0;
  static inline int returned_dirty = 0;
  static void Reset() { returned = returned_dirty = 0; }
};

template <typename T>
struct CheckingAllocator {
  using value_type = T;
  CheckingAllocator() = default;
  // Lets containers convert the allocator to another element type, as the standard allocator rules
  // require.
  template <typename U>
  CheckingAllocator(const CheckingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    bool clean = true;
    // Looks at the whole block, not just the text, so remains beyond the current length count as
    // dirty too. This has to happen before the memory is released.
    for (size_t i = 0; i < n * sizeof(T); ++i) clean = clean && bytes[i] == 0;
    ++WipeLog::returned;
    if (!clean) ++WipeLog::returned_dirty;
    std::allocator<T>().deallocate(p, n);
  }
  // The allocator has no state, so any instance can free what another allocated.
  friend bool operator==(const CheckingAllocator&, const CheckingAllocator&) { return true; }
};

using Secret = Vek::CSensitiveStringT<char, CheckingAllocator<char>>;
using WideSecret = Vek::CSensitiveStringT<wchar_t, CheckingAllocator<wchar_t>>;

class SensitiveString : public ::testing::Test {
 protected:
  void SetUp() override { WipeLog::Reset(); }
};

TEST_F(SensitiveString, EmptyWipesBeforeGivingMemoryBack) {
  Secret s("hunter2-password");
  s.Empty();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_STREQ(s.GetString(), "");
  EXPECT_EQ(WipeLog::returned, 1);
  EXPECT_EQ(WipeLog::returned_dirty, 0);
}

TEST_F(SensitiveString, ReassignmentWipesTheOldText) {
  Secret s("first-secret-value");
  s = "second";
  EXPECT_EQ(s, "second");
  s = Secret("third-secret");
  EXPECT_EQ(s, "third-secret");
  s = Vek::CStringT<char>("fourth");
  // Three assignments return three blocks; the one with "fourth" still belongs to s and is not
  // counted.
  EXPECT_EQ(WipeLog::returned, 3);
  EXPECT_EQ(WipeLog::returned_dirty, 0);
}

TEST_F(SensitiveString, GrowingWipesTheSmallerBuffer) {
  Secret s("k");
  for (int i = 0; i < 200; ++i) s.Append("0123456789");
  // One character plus 200 times 10.
  EXPECT_EQ(s.GetLength(), 2001);
  EXPECT_EQ(s.view().substr(0, 4), "k012");
  // Only a lower bound, so the test does not depend on how fast the buffer grows.
  EXPECT_GT(WipeLog::returned, 2);
  EXPECT_EQ(WipeLog::returned_dirty, 0);
}

TEST_F(SensitiveString, DestructionAndMovesWipe) {
  {
    // The inner scope ends before the counters are read, so the destructors are part of the
    // result.
    WideSecret w(L"sessi\u00F6n-key");
    WideSecret moved(std::move(w));
    EXPECT_TRUE(w.IsEmpty());
    EXPECT_EQ(moved, L"sessi\u00F6n-key");
    WideSecret target(L"old-value");
    target = std::move(moved);
    EXPECT_EQ(target, L"sessi\u00F6n-key");
    WideSecret copy(target);
    EXPECT_EQ(copy, target);
  }
  EXPECT_EQ(WipeLog::returned, 3);  // "old-value", the moved text, the copy
  EXPECT_EQ(WipeLog::returned_dirty, 0);
}

TEST_F(SensitiveString, AppendingAPieceOfItselfIsSafe) {
  Secret s("abcdefghijklmno");  // fills the first buffer, so the append must grow
  // The view points into the string's own buffer, so its text must be copied before that buffer is
  // wiped and returned.
  s.Append(s.view());
  EXPECT_EQ(s, "abcdefghijklmnoabcdefghijklmno");
  // The same hazard on assignment: four characters from index 3 give "defg".
  s = s.view().substr(3, 4);
  EXPECT_EQ(s, "defg");
  EXPECT_EQ(WipeLog::returned_dirty, 0);
}

TEST_F(SensitiveString, RevealGivesAnOrdinaryCopy) {
  Vek::CSensitiveStringT<char> s("token");
  Vek::CStringT<char> plain = s.Reveal();
  // Emptying the original must not touch the revealed copy, which has its own text.
  s.Empty();
  EXPECT_EQ(plain, "token");
}

}  // namespace
