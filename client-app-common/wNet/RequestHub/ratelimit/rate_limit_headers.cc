/*
 * Turns the headers of a finished response into a ParsedRateLimitResponse. ParseRateLimitResponse
 * drives the work: without a version header it stops early, otherwise it reads scope, pattern and
 * policies and, for a 429, the retry delay. The smaller readers trim their text and pass numbers
 * through ParseDecimal, whose ceiling keeps the later arithmetic from overflowing. A piece that
 * cannot be read is dropped or replaced by a default and does not fail the response.
 * MatchApiPattern stands apart and compares a request path with a pattern.
 */
#include "wNet/RequestHub/ratelimit/rate_limit_headers.h"

#include <algorithm>
#include <random>

#include "veklib/vek_time.h"

namespace wNet::ratelimit {
namespace {

// Header names, as the server spells them (looked up ignoring case).
constexpr std::string_view kHeaderVersion = "qx-ratelimit-version";
constexpr std::string_view kHeaderScope = "qx-ratelimit-scope";
constexpr std::string_view kHeaderApiPattern = "qx-ratelimit-api-pattern";
constexpr std::string_view kHeaderPolicy = "RateLimit-Policy";
constexpr std::string_view kHeaderRateLimit = "RateLimit";
constexpr std::string_view kHeaderRetryAfter = "Retry-After";
constexpr int32_t kStatusTooManyRequests = 429;
constexpr int64_t kMillisPerSecond = 1000;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The C locale's isspace and isdigit, whatever the process locale is.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool AllDigits(std::string_view text) {
  // Without this test ParseDecimal would read empty text as 0 instead of refusing it.
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Keeps empty parts: "a//b" split at '/' gives "a", "" and "b", and empty text gives one empty
// part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Unlike Split, a run of whitespace counts as one separator and no empty token comes out. The
// tokens are views into `text` here too.
std::vector<std::string_view> SplitWhitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// `capped` is set but never cleared, so the caller passes in a zeroed field. 86400 seconds give
// 86400000 with `capped` untouched; 86401 give the same value with `capped` at 1.
int64_t CappedMillis(int64_t seconds, uint8_t& capped) {
  // Seconds beyond a day need no multiplication to know they are capped.
  if (seconds > kMaxRetryAfterMs / kMillisPerSecond) {
    capped = 1;
    return kMaxRetryAfterMs;
  }
  return seconds * kMillisPerSecond;
}

}  // namespace

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so the value is within the ceiling before the next multiplication
    // and cannot overflow, however long the text is. "99999999999" returns the ceiling at its
    // tenth digit.
    if (value > kDecimalCeiling) return kDecimalCeiling;
  }
  return value;
}

// The result points into `headers` and is valid only as long as that entry is. Comparing sizes
// first spares a lower-case copy of most keys that cannot match.
const std::string* FindHeaderCaseInsensitive(const HeaderMap& headers, std::string_view name) {
  const std::string wanted = ToLowerAscii(name);
  for (const auto& [key, value] : headers) {
    if (key.size() == wanted.size() && ToLowerAscii(key) == wanted) return &value;
  }
  return nullptr;
}

std::optional<int64_t> ParseHttpDate(std::string_view input) {
  std::string text = Trim(input);
  if (text.size() < 3 || text.compare(text.size() - 3, 3, "GMT") != 0) return std::nullopt;
  const size_t comma = text.find(',');
  if (comma != std::string::npos) text = Trim(std::string_view(text).substr(comma + 1));
  // The tokens are views into `text`, so it must not change from here on. For "Sun, 06 Nov 1994
  // 08:49:37 GMT" the weekday is already cut off and the tokens are "06", "Nov", "1994",
  // "08:49:37" and "GMT".
  const std::vector<std::string_view> tokens = SplitWhitespace(text);
  if (tokens.size() < 4) return std::nullopt;
  const std::optional<int64_t> day = ParseDecimal(tokens[0]);
  const std::optional<int64_t> year = ParseDecimal(tokens[2]);
  if (!day || !year) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    // Month names match by exact case; "nov" leaves `month` at 0 and the date is refused.
    if (tokens[1] == kMonths[i]) month = i + 1;
  }
  if (month == 0) return std::nullopt;
  const std::vector<std::string_view> clock = Split(tokens[3], ':');
  if (clock.size() != 3) return std::nullopt;
  const std::optional<int64_t> hour = ParseDecimal(clock[0]);
  const std::optional<int64_t> minute = ParseDecimal(clock[1]);
  const std::optional<int64_t> second = ParseDecimal(clock[2]);
  if (!hour || !minute || !second) return std::nullopt;
  // Only plain ranges are checked here, with second 60 let through for a leap second. A day such
  // as 31 Feb passes this test, and the conversion below has its own say.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  Vek::Time::Exploded exploded;
  // ParseDecimal stops at 2147483647, so the narrowing casts lose nothing.
  exploded.year = static_cast<int>(*year);
  exploded.month = month;
  exploded.day_of_month = static_cast<int>(*day);
  exploded.hour = static_cast<int>(*hour);
  exploded.minute = static_cast<int>(*minute);
  exploded.second = static_cast<int>(*second);
  Vek::Time time;
  if (!Vek::Time::FromUTCExploded(exploded, &time)) return std::nullopt;
  return static_cast<int64_t>(time.ToTimeT());
}

int64_t RandomRetryAfterMs() {
  // Seeded once per thread, on its first call, so no lock is needed. Both bounds of the
  // distribution are included.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int64_t> distribution(kRandomRetryMinMs, kRandomRetryMaxMs);
  return distribution(generator);
}

RetryAfterValue ParseRetryAfter(const HeaderMap& headers, int64_t wall_now_s) {
  RetryAfterValue result;
  if (const std::string* header = FindHeaderCaseInsensitive(headers, kHeaderRetryAfter)) {
    const std::string value = Trim(*header);
    // Plain seconds are tried first: "120" gives 120000 ms, and "0" is accepted as a header value
    // of 0 ms.
    if (std::optional<int64_t> seconds = ParseDecimal(value)) {
      result.milliseconds = CappedMillis(*seconds, result.capped);
      result.source = RetryAfterSource_Header;
      return result;
    }
    // A date counts only when it lies ahead of the caller's clock: with `wall_now_s` 1000, a date
    // of 1090 gives 90000 ms. A date that is now or past falls through to the random default.
    if (std::optional<int64_t> date = ParseHttpDate(value); date && *date > wall_now_s) {
      result.milliseconds = CappedMillis(*date - wall_now_s, result.capped);
      result.source = RetryAfterSource_Header;
      return result;
    }
  }
  result.milliseconds = RandomRetryAfterMs();
  result.source = RetryAfterSource_Random;
  return result;
}

std::vector<RateLimitFramework::RateLimitConfig> ParseRateLimitPolicyHeader(std::string_view value) {
  std::vector<RateLimitFramework::RateLimitConfig> configs;
  for (std::string_view raw : Split(value, ',')) {
    // Counts accepted policies, so entries dropped below do not use up the limit.
    if (configs.size() >= kMaxPoliciesPerResponse) break;
    const std::string entry = Trim(raw);
    if (entry.empty()) continue;
    std::string name;
    // A quoted name is the text between the first two quotes. With a single quote the name stays
    // empty and the entry is dropped further down.
    if (const size_t open = entry.find('"'); open != std::string::npos) {
      const size_t close = entry.find('"', open + 1);
      if (close != std::string::npos) name = entry.substr(open + 1, close - open - 1);
    } else {
      // Without quotes the name is what precedes the first ';', or the whole entry when there is
      // none.
      name = Trim(std::string_view(entry).substr(0, entry.find(';')));
    }
    std::optional<int64_t> q;
    std::optional<int64_t> w;
    for (std::string_view part_raw : Split(entry, ';')) {
      const std::string part = Trim(part_raw);
      const size_t equals = part.find('=');
      // Skips parts that are no key and value, such as the name itself. For "burst;q=100;w=60" the
      // loop leaves `q` at 100 and `w` at 60, which becomes a window of 60000 ms.
      if (equals == std::string::npos) continue;
      const std::string key = Trim(std::string_view(part).substr(0, equals));
      const std::string number = Trim(std::string_view(part).substr(equals + 1));
      if (key == "q") {
        // The last readable value wins; an unreadable repeat leaves the earlier one in place.
        if (std::optional<int64_t> parsed = ParseDecimal(number)) q = parsed;
      } else if (key == "w") {
        if (std::optional<int64_t> parsed = ParseDecimal(number)) w = parsed;
      }
    }
    // A policy needs a name and both numbers above zero; one with "q=0" is dropped like one
    // without "q".
    if (name.empty() || !q || !w || *q <= 0 || *w <= 0) continue;
    RateLimitFramework::RateLimitConfig config;
    config.policy_name = std::move(name);
    config.quota = *q;
    // Capped as a Retry-After is: a window of years would block the path for as long.
    config.window_ms = std::min(*w * kMillisPerSecond, kMaxRetryAfterMs);  // *w <= 2147483647: no overflow
    configs.push_back(std::move(config));
  }
  return configs;
}

bool IsValidApiPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return false;
  bool open = false;
  size_t name_length = 0;
  for (char c : pattern) {
    if (c == '{') {
      if (open) return false;
      open = true;
      name_length = 0;
    } else if (c == '}') {
      // Refuses a '}' with no open brace, as in "/a}", and an empty name, as in "/a/{}".
      if (!open || name_length == 0) return false;
      open = false;
    } else if (open) {
      ++name_length;
    }
  }
  // A brace still open at the end, as in "/a/{id", makes the pattern invalid.
  return !open;
}

bool MatchApiPattern(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty() || pattern.front() != '/' || path.front() != '/') return false;
  // The leading '/' is removed so that it yields no empty first segment. A trailing one still
  // counts: "/a/" has two segments and does not match "/a".
  const std::vector<std::string_view> want = Split(pattern.substr(1), '/');
  const std::vector<std::string_view> have = Split(path.substr(1), '/');
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const std::string_view segment = want[i];
    // A placeholder must fill its whole segment; "v{n}" is compared as literal text. So "/a/{id}"
    // matches "/a/7" but not "/a/", whose last segment is empty.
    const bool is_name = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
    if (is_name ? have[i].empty() : segment != have[i]) return false;
  }
  return true;
}

ParsedRateLimitResponse ParseRateLimitResponse(const ServerRateLimitResponse& response, int64_t wall_now_s) {
  ParsedRateLimitResponse parsed;
  parsed.path = response.path;
  parsed.host = response.host;
  const std::string* version = FindHeaderCaseInsensitive(response.headers, kHeaderVersion);
  // Without a version only path and host are filled in; even a 429 then leaves `is429` at 0 and no
  // retry-after.
  if (version == nullptr || Trim(*version).empty()) return parsed;

  if (const std::string* scope = FindHeaderCaseInsensitive(response.headers, kHeaderScope)) {
    const std::string value = ToLowerAscii(Trim(*scope));
    // A missing or unknown scope keeps the default, RateLimitScope_Api.
    if (value == "host") parsed.scope = RateLimitScope_Host;
    if (value == "service") parsed.scope = RateLimitScope_Service;
  }
  // The pattern matters only for the API scope; an invalid one leaves `apiPattern` empty.
  if (parsed.scope == RateLimitScope_Api) {
    if (const std::string* pattern = FindHeaderCaseInsensitive(response.headers, kHeaderApiPattern)) {
      std::string value = Trim(*pattern);
      if (IsValidApiPattern(value)) parsed.apiPattern = std::move(value);
    }
  }
  if (const std::string* policy = FindHeaderCaseInsensitive(response.headers, kHeaderPolicy)) {
    parsed.policies = ParseRateLimitPolicyHeader(*policy);
    if (!parsed.policies.empty()) parsed.firstPolicyName = parsed.policies.front().policy_name;
  }
  const std::string* rate_limit = FindHeaderCaseInsensitive(response.headers, kHeaderRateLimit);
  // The "RateLimit" value is not parsed; being non-blank is enough to count as limit information.
  // A policy header counts only if at least one of its entries was accepted.
  const bool has_rate_limit = rate_limit != nullptr && !Trim(*rate_limit).empty();
  parsed.hasLimitInfo = (!parsed.policies.empty() || has_rate_limit) ? 1 : 0;
  // "Retry-After" is read for a 429 alone; with other statuses the source stays
  // RetryAfterSource_None.
  if (response.status == kStatusTooManyRequests) {
    parsed.is429 = 1;
    parsed.retryAfter = ParseRetryAfter(response.headers, wall_now_s);
  }
  return parsed;
}

const std::vector<std::string_view>& RateLimitHeaderNames() {
  // Built once, on the first call, and the language makes that initialisation thread-safe. The
  // views refer to string literals, so the returned list stays valid for callers to keep.
  static const std::vector<std::string_view> names = {kHeaderVersion, kHeaderScope,     kHeaderApiPattern,
                                                      kHeaderPolicy,  kHeaderRateLimit, kHeaderRetryAfter};
  return names;
}

}  // namespace wNet::ratelimit
