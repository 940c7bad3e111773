/*
 * Holds the direct JSON text writer to the output of the dictionary class, which serves as the
 * reference. Both get the same keys and values and their texts must be equal, first for chosen
 * escapes and then for random content. The later tests carry such texts through the event log,
 * where an entry given as text, or made on demand by a callback, must read back like one given as
 * a dictionary. Those tests switch capturing on the shared log and reset it at their end.
 */
#include "veklib/json_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "veklib/event_log.h"
#include "veklib/wvalue.h"

namespace {

// Texts that meet every escaping rule: quotes, backslashes, each control byte, DEL, UTF-8 (valid,
// cut short and overlong), a slash, a NUL inside, and nothing at all.
std::vector<std::string> EscapingTexts() {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "say \"hi\"",
                                    "back\\slash \\\"",
                                    "line\r\nnext\ttab\bbell\f",
                                    "Trying 127.0.0.1:8080...\n",
                                    "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80",
                                    "cut \xe2\x80",
                                    "overlong \xc0\xaf and lone \x80\xff",
                                    "a/b</script>",
                                    "\x7f"};
  // Built in a loop because the first control byte is NUL, which would end a string literal passed
  // without a length.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  // The length 10 counts the NUL: 3 characters, the NUL and 6 more.
  texts.push_back(std::string("nul\0inside", 10));
  return texts;
}

TEST(JsonObjectText, WritesWhatTheDictionaryWritesForEveryEscape) {
  for (const std::string& text : EscapingTexts()) {
    Vek::WValue::Dict dict;
    dict.Set("info", text);
    Vek::JsonObjectText written;
    written.Add("info", text);
    EXPECT_EQ(written.Take(), dict.ToJsonString()) << text;
  }
}

TEST(JsonObjectText, WritesWhatTheDictionaryWritesForRandomBytesNumbersAndKeys) {
  // The fixed seed repeats the same sequence on every run, so a failing round can be reproduced.
  std::mt19937 random(20261217);
  for (int round = 0; round < 2000; ++round) {
    // Keys in the dictionary's order: a key before the longer keys it starts ("a" < "a_b" < "ab").
    static const char* const kKeys[] = {"", "B", "a", "a_b", "ab", "cache_hit", "info", "success", "\xc3\xa9"};
    Vek::WValue::Dict dict;
    Vek::JsonObjectText written;
    for (const char* key : kKeys) {
      switch (random() % 4) {
        case 0:
          // Continues the loop over the keys, not the switch, so the objects vary in size and can
          // even be empty.
          continue;  // left out
        case 1: {
          // Lengths run from 0 to 23 and the bytes take any value, so most texts are not valid
          // UTF-8 and both writers must treat bad bytes alike.
          std::string text(random() % 24, '\0');
          for (char& c : text) c = static_cast<char>(random() % 256);
          dict.Set(key, text);
          written.Add(key, text);
          break;
        }
        case 2: {
          // INT64_MIN has no positive counterpart in 64 bits, so a writer that merely negates the
          // number before printing would fail on it.
          const int64_t values[] = {0, -1, 1, 42, INT64_MIN, INT64_MAX, static_cast<int64_t>(random())};
          const int64_t value = values[random() % 7];
          dict.Set(key, value);
          written.Add(key, value);
          break;
        }
        // Reached only for the remainder 3.
        default: {
          const bool value = random() % 2 == 0;
          dict.Set(key, value);
          written.Add(key, value);
        }
      }
    }
    // Stops at the first difference, and the round number tells which object it was.
    ASSERT_EQ(written.Take(), dict.ToJsonString()) << "round " << round;
  }
}

TEST(JsonObjectText, StartsAgainAfterTake) {
  Vek::JsonObjectText written;
  EXPECT_EQ(written.Take(), "{}");
  written.Add("a", 1);
  EXPECT_EQ(written.Take(), "{\"a\":1}");
  // The second text must show neither the earlier key nor a comma left over from it.
  written.Add("b", true);
  EXPECT_EQ(written.Take(), "{\"b\":true}");
}

// An entry given as its dictionary's text reads back as the entry given as the dictionary.
TEST(JsonObjectText, EventLogTextEntriesReadBackAsTheirDictionaries) {
  auto* log = ns_event_log::EventLog::Get();
  log->SetCapturing(true);
  log->Clear();
  ns_event_log::EventLogWithSource source(3);
  std::vector<Vek::WValue::Dict> dicts;
  // Each text is logged twice in a row, first as a dictionary and then as text, which puts the
  // pair for text i at entries 2i and 2i + 1.
  for (const std::string& text : EscapingTexts()) {
    Vek::WValue::Dict dict;
    dict.Set("info", text).Set("success", -7);
    Vek::JsonObjectText written;
    // The keys are added in the dictionary's order, info before success.
    written.Add("info", text).Add("success", -7);
    ASSERT_TRUE(source.AddEntry(60, ns_event_log::EventLogPhase_None, dict));
    ASSERT_TRUE(source.AddEntryText(60, 16, ns_event_log::EventLogPhase_End, written.Take()));
    dicts.push_back(dict);
  }
  // Entries without parameters, again in both forms; they make up the two extra entries in the
  // expected total.
  ASSERT_TRUE(source.AddEntryText(72, ns_event_log::EventLogPhase_None));
  ASSERT_TRUE(source.AddEntry(72, ns_event_log::EventLogPhase_None));
  const auto entries = log->Snapshot();
  ASSERT_EQ(entries.size(), 2 * dicts.size() + 2);
  for (size_t i = 0; i < dicts.size(); ++i) {
    const auto& given = entries[2 * i];
    const auto& text = entries[2 * i + 1];
    EXPECT_EQ(text.params, given.params) << i;
    EXPECT_EQ(text.params, dicts[i]) << i;
    // Compares the serialised form as well, so the parsed values must also print the same.
    EXPECT_EQ(text.params.ToJsonString(), dicts[i].ToJsonString()) << i;
    EXPECT_EQ(text.type, 60);
    EXPECT_EQ(text.phase, ns_event_log::EventLogPhase_End);
    EXPECT_EQ(text.source.sub_source_type, 16);
    // Both kinds of entry draw on one sequence, so the text entry directly follows its twin.
    EXPECT_EQ(text.sequence, given.sequence + 1);
  }
  // The last two entries are the pair without parameters, the text form first.
  EXPECT_TRUE(entries[entries.size() - 2].params.empty());
  EXPECT_EQ(entries[entries.size() - 2].params, entries.back().params);
  // A muted writer writes no text entry either.
  source.SetDisabled(true);
  EXPECT_FALSE(source.AddEntryText(60, ns_event_log::EventLogPhase_None, "{\"a\":1}"));
  log->Clear();
  log->ResetCapturing();
}

// An entry whose text is made on demand: made only for an entry the log keeps, which then reads
// as AddEntryText's; the pending-event word is cleared as AddEntryText clears it.
TEST(JsonObjectText, EventLogMadeEntriesBuildTheirTextOnlyWhenKept) {
  // One row for each mix of the two switches. An entry is kept only when the log captures and the
  // writer is enabled.
  struct Case {
    bool capturing;
    bool disabled;
    bool kept;
    // Starts at 9; an enabled writer clears it even when nothing is kept, and a disabled one
    // leaves it.
    int32_t pending_after;
  };
  const Case cases[] = {
      {true, false, true, 0},
      {false, false, false, 0},
      {true, true, false, 9},
      {false, true, false, 9},
  };
  auto* log = ns_event_log::EventLog::Get();
  for (const Case& c : cases) {
    const std::string label = std::string("capturing ") + (c.capturing ? "on" : "off") + ", disabled " +
                              (c.disabled ? "yes" : "no");
    log->SetCapturing(c.capturing);
    log->Clear();
    ns_event_log::EventLogWithSource source(3);
    source.SetDisabled(c.disabled);
    source.SetPendingEvent(9);
    int made = 0;
    // The callback counts its own calls, so building a text for an entry that is then dropped
    // would show as made being 1.
    const bool kept = source.AddEntryMade(61, ns_event_log::EventLogPhase_Begin, [&made] {
      ++made;
      Vek::JsonObjectText text;
      text.Add("url", "http://127.0.0.1/a?b=\"c\"").Add("n", 2);
      return text.Take();
    });
    EXPECT_EQ(kept, c.kept) << label;
    EXPECT_EQ(made, c.kept ? 1 : 0) << label;
    EXPECT_EQ(source.GetPendingEvent(), c.pending_after) << label;
    const auto entries = log->Snapshot();
    ASSERT_EQ(entries.size(), c.kept ? 1u : 0u) << label;
    if (c.kept) {
      // The same content as a dictionary, to check that the quotes in the URL survive the way
      // through text.
      Vek::WValue::Dict dict;
      dict.Set("url", "http://127.0.0.1/a?b=\"c\"").Set("n", 2);
      EXPECT_EQ(entries[0].params, dict) << label;
      EXPECT_EQ(entries[0].type, 61);
      EXPECT_EQ(entries[0].phase, ns_event_log::EventLogPhase_Begin);
    }
  }
  log->Clear();
  log->ResetCapturing();
}

}  // namespace
