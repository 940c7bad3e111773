// The readers of the server's rate-limit headers, as tables of the cases servers send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wNet/RequestHub/ratelimit/rate_limit_headers.h"

namespace wnet_ratelimit_test {
namespace {

using namespace wNet::ratelimit;

// 1994-11-06 08:49:37 UTC.
constexpr int64_t kImfExampleSeconds = 784111777;

// The whole text must be digits: a sign, a point or a blank fails it, so callers with padded
// values have to trim first. A number that is too large does not fail but stops at 2147483647,
// even with thirty digits.
TEST(RateLimitHeaders, ParseDecimal) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"120", true, 120},
      {"00000120", true, 120},  // leading zeros are not significant digits
      {"1234567", true, 1234567},
      {"12345678", true, 12345678},
      {"2147483647", true, 2147483647},
      {"2147483648", true, 2147483647},
      {"999999999999999999999999999999", true, 2147483647},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"1.5", false, 0},
      {"12a", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<int64_t> value = ParseDecimal(c.text);
    // The value may be read only if it is there, so a mismatch has to end the test here instead of
    // going on to the dereference.
    ASSERT_EQ(value.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST(RateLimitHeaders, TrimAndLowerUseTheCLocaleOnly) {
  EXPECT_EQ(Trim(" \t\r\n\v\fa b\t "), "a b");
  // The x also ends the hex escape; a hex digit in its place would be read as part of the byte.
  EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");  // not whitespace in the C locale
  // The byte C4 is a capital letter in Latin-1, so a locale-aware lowering could change it; here
  // it must come through as it is.
  EXPECT_EQ(ToLowerAscii("HoSt-\xC4"), "host-\xC4");
}

// A date is accepted with or without its weekday and with blanks around it, but the zone must be
// GMT and the time must have exactly three parts.
TEST(RateLimitHeaders, ParseHttpDate) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
  };
  // Range checks alone are not enough: day 32 fails for any month, while day 31 fails because
  // November has 30. The year 99999999999 does not fit 32 bits and must be refused, not wrapped.
  // "MT" is shorter than the zone it is compared with.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, kImfExampleSeconds},
      {"  Sun, 06 Nov 1994 08:49:37 GMT  ", true, kImfExampleSeconds},
      {"06 Nov 1994 08:49:37 GMT", true, kImfExampleSeconds},
      {"Sun, 06 nov 1994 08:49:37 GMT", false, 0},  // month is case-sensitive
      {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},
      {"Sun, 06 Nov 1994 08:49 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37:00 GMT", false, 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false, 0},
      {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:61 GMT", false, 0},
      {"Sun, 06 Nov 99999999999 08:49:37 GMT", false, 0},
      {"Sun, Nov 1994 GMT", false, 0},
      {"GMT", false, 0},
      {"MT", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<int64_t> seconds = ParseHttpDate(c.text);
    ASSERT_EQ(seconds.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*seconds, c.seconds);
    }
  }
}

// The header gives either seconds or a date, and a date is turned into a wait by subtracting
// `now`. Whatever yields no usable wait gets a random one within fixed bounds, and the source
// field tells the two apart.
TEST(RateLimitHeaders, ParseRetryAfter) {
  const int64_t now = kImfExampleSeconds - 90;  // the example date lies 90 s ahead
  struct Case {
    const char* name;
    const char* value;  // null: no header
    int64_t ms;         // -1: random default
    int32_t source;
    uint8_t capped;
  };
  // The capped flag means the value was cut, not that it equals the limit: 86400 s is exactly
  // 86,400,000 ms and stays 0, while 100000 s is cut to the same figure and gives 1. Zero differs
  // by form: "0" is a valid wait of 0 ms, but a date equal to `now`, 08:49:37 less 90 s, falls
  // back to the random wait.
  const Case cases[] = {
      {"seconds", "120", 120'000, RetryAfterSource_Header, 0},
      {"leading zeros", "00000120", 120'000, RetryAfterSource_Header, 0},
      {"over a day", "100000", kMaxRetryAfterMs, RetryAfterSource_Header, 1},
      {"nine digits", "123456789", kMaxRetryAfterMs, RetryAfterSource_Header, 1},
      {"exactly a day", "86400", kMaxRetryAfterMs, RetryAfterSource_Header, 0},
      {"zero", "0", 0, RetryAfterSource_Header, 0},
      {"padded", "  7 ", 7'000, RetryAfterSource_Header, 0},
      {"date ahead", "Sun, 06 Nov 1994 08:49:37 GMT", 90'000, RetryAfterSource_Header, 0},
      {"date now", "Sun, 06 Nov 1994 08:48:07 GMT", -1, RetryAfterSource_Random, 0},
      {"date past", "Sat, 05 Nov 1994 08:49:37 GMT", -1, RetryAfterSource_Random, 0},
      {"word", "soon", -1, RetryAfterSource_Random, 0},
      {"negative", "-5", -1, RetryAfterSource_Random, 0},
      {"empty", "  ", -1, RetryAfterSource_Random, 0},
      {"missing", nullptr, -1, RetryAfterSource_Random, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderMap headers;
    if (c.value != nullptr) headers["retry-after"] = c.value;
    const RetryAfterValue value = ParseRetryAfter(headers, now);
    EXPECT_EQ(value.source, c.source);
    EXPECT_EQ(value.capped, c.capped);
    if (c.ms >= 0) {
      EXPECT_EQ(value.milliseconds, c.ms);
    } else {
      // The random wait differs from run to run, so its bounds are checked, both ends included.
      EXPECT_GE(value.milliseconds, kRandomRetryMinMs);
      EXPECT_LE(value.milliseconds, kRandomRetryMaxMs);
    }
  }
}

// Commas separate policies and semicolons separate their parts. An entry needs a name, a quota and
// a window, the latter two above zero; one that falls short is left out without harming its
// neighbours.
TEST(RateLimitHeaders, ParseRateLimitPolicyHeader) {
  struct Case {
    const char* value;
    std::vector<std::tuple<std::string, int64_t, int64_t>> configs;  // name, quota, window ms
  };
  // Parts may come in either order, so "b;w=3;q=2" gives quota 2 and 3000 ms. In the oversized
  // entry both numbers first stop at 2147483647; the quota keeps that, while the window, over two
  // trillion once in milliseconds, is cut to a day.
  const std::vector<Case> cases = {
      {"\"burst\";q=100;w=60, \"bad\";q=0;w=1", {{"burst", 100, 60'000}}},
      {"plain;q=5;w=2", {{"plain", 5, 2'000}}},
      {"a;q=1;w=1,,  ,b;w=3;q=2", {{"a", 1, 1'000}, {"b", 2, 3'000}}},
      {"a;q=1;w=1;q=9", {{"a", 9, 1'000}}},              // a later part overrides
      {"a;q=1;w=1;q=x", {{"a", 1, 1'000}}},              // an unreadable part leaves the value
      {"a; q = 4 ; w = 00000002", {{"a", 4, 2'000}}},
      {"a;Q=1;W=1", {}},                                  // keys are exact
      {"a;q=1", {}},
      {"\"open;q=1;w=1", {}},                             // unclosed quote: no name
      {"\"\";q=1;w=1", {}},
      {";q=1;w=1", {}},
      // A window is capped as Retry-After is: one day.
      {"a;q=99999999999;w=99999999999", {{"a", 2147483647, kMaxRetryAfterMs}}},
      {"a;q=1;w=86400", {{"a", 1, 86'400'000}}},
      {"a;q=1;w=86401", {{"a", 1, kMaxRetryAfterMs}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto configs = ParseRateLimitPolicyHeader(c.value);
    // The loop below indexes both lists by the same i, so unequal sizes have to stop the test
    // first.
    ASSERT_EQ(configs.size(), c.configs.size());
    for (size_t i = 0; i < configs.size(); ++i) {
      EXPECT_EQ(configs[i].policy_name, std::get<0>(c.configs[i]));
      EXPECT_EQ(configs[i].quota, std::get<1>(c.configs[i]));
      EXPECT_EQ(configs[i].window_ms, std::get<2>(c.configs[i]));
    }
  }
}

// The cap bounds how much one response can make the parser return. Five entries too many are sent,
// and p0 must still lead the result, so the surplus is not taken from the front.
TEST(RateLimitHeaders, PoliciesOfOneResponseAreCapped) {
  std::string value;
  for (size_t i = 0; i < kMaxPoliciesPerResponse + 5; ++i) value.append("p").append(std::to_string(i)).append(";q=1;w=1,");
  const auto configs = ParseRateLimitPolicyHeader(value);
  ASSERT_EQ(configs.size(), kMaxPoliciesPerResponse);
  EXPECT_EQ(configs.front().policy_name, "p0");
}

TEST(RateLimitHeaders, ApiPatterns) {
  struct Case {
    const char* pattern;
    bool valid;
  };
  // A pattern must start with a slash, and its braces must pair up, hold a name and not nest. Two
  // placeholders may touch, as in "/a/{x}{y}".
  const Case validity[] = {
      {"/api/users/{id}/files", true}, {"/", true},           {"/a/{x}{y}", true},  {"api/{id}", false},
      {"/a/{}", false},                {"/a/{x", false},      {"/a/x}", false},     {"/a/{x{y}}", false},
      {"", false},
  };
  for (const Case& c : validity) EXPECT_EQ(IsValidApiPattern(c.pattern), c.valid) << c.pattern;

  struct Match {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // A placeholder needs at least one character, so "/api/users//files" fails. The rest is compared
  // exactly and to the end of the path: a trailing slash or a capital U is enough to miss.
  const Match matches[] = {
      {"/api/users/{id}/files", "/api/users/42/files", true},
      {"/api/users/{id}/files", "/api/users//files", false},
      {"/api/users/{id}/files", "/api/users/42", false},
      {"/api/users/{id}/files", "/api/users/42/files/", false},
      {"/api/users/{id}/files", "/api/Users/42/files", false},
      {"/api/users", "/api/users", true},
      {"/api/users", "api/users", false},
  };
  for (const Match& m : matches) EXPECT_EQ(MatchApiPattern(m.pattern, m.path), m.matches) << m.pattern << " " << m.path;
}

// The version header is the gate: if it is missing or blank, even a 429 with Retry-After and a
// policy yields no 429 mark, no limit info and no policy name, though path and host are still
// copied.
TEST(RateLimitHeaders, ParseRateLimitResponse) {
  struct Case {
    const char* name;
    int32_t status;
    HeaderMap headers;
    uint8_t is429;
    uint8_t has_info;
    int32_t scope;
    const char* pattern;
    const char* first_policy;
  };
  // Header names match in any case, and scope values are trimmed and lowered, so " HOST " gives 1;
  // an unknown word falls back to 0. Limit info comes from either RateLimit header, not from
  // Retry-After. A valid pattern is dropped when the scope is host.
  const std::vector<Case> cases = {
      {"no version", 429, {{"Retry-After", "5"}, {"RateLimit-Policy", "p;q=1;w=1"}}, 0, 0, 0, "", ""},
      {"blank version", 429, {{"qx-ratelimit-version", "  "}}, 0, 0, 0, "", ""},
      {"429 api", 429, {{"QX-RateLimit-Version", "1"}, {"Retry-After", "5"}}, 1, 0, 0, "", ""},
      {"policy", 200, {{"qx-ratelimit-version", "1"}, {"ratelimit-policy", "\"p\";q=3;w=4"}}, 0, 1, 0, "", "p"},
      {"ratelimit only", 200, {{"qx-ratelimit-version", "1"}, {"RateLimit", "limit=1"}}, 0, 1, 0, "", ""},
      {"host scope", 503, {{"qx-ratelimit-version", "1"}, {"qx-ratelimit-scope", " HOST "}}, 0, 0, 1, "", ""},
      {"service scope", 429, {{"qx-ratelimit-version", "1"}, {"qx-ratelimit-scope", "service"}}, 1, 0, 2, "", ""},
      {"odd scope", 200, {{"qx-ratelimit-version", "1"}, {"qx-ratelimit-scope", "world"}}, 0, 0, 0, "", ""},
      {"pattern", 200,
       {{"qx-ratelimit-version", "1"}, {"qx-ratelimit-api-pattern", " /u/{id} "}}, 0, 0, 0, "/u/{id}", ""},
      {"bad pattern", 200, {{"qx-ratelimit-version", "1"}, {"qx-ratelimit-api-pattern", "/u/{{id}}"}}, 0, 0, 0, "", ""},
      {"pattern ignored for host", 200,
       {{"qx-ratelimit-version", "1"}, {"qx-ratelimit-scope", "host"}, {"qx-ratelimit-api-pattern", "/u/{id}"}},
       0, 0, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRateLimitResponse response{c.status, c.headers, "/u/1", "h.test"};
    // The time passed as 0 has no effect on these rows, since their Retry-After is in seconds and
    // not a date.
    const ParsedRateLimitResponse parsed = ParseRateLimitResponse(response, 0);
    EXPECT_EQ(parsed.is429, c.is429);
    EXPECT_EQ(parsed.hasLimitInfo, c.has_info);
    EXPECT_EQ(parsed.scope, c.scope);
    EXPECT_EQ(parsed.apiPattern, c.pattern);
    EXPECT_EQ(parsed.firstPolicyName, c.first_policy);
    EXPECT_EQ(parsed.path, "/u/1");
    EXPECT_EQ(parsed.host, "h.test");
    // The wait is fixed only where a 429 was recognised and the header was sent. The service-scope
    // row is a 429 without Retry-After, so it has no fixed 5 s to compare with.
    if (c.is429 != 0 && c.headers.count("Retry-After") != 0) {
      EXPECT_EQ(parsed.retryAfter.milliseconds, 5'000);
    }
  }
}

}  // namespace
}  // namespace wnet_ratelimit_test
