// CVorlHelper::HttpDateToTime: the cookie date form and the RFC 1123 form of HTTP dates.
#include <cstdint>
#include <string_view>

#include "wNet/request/helpers/vorl_helper.h"

#include "veklib/vek_time.h"

namespace QV_webservice {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A small cursor over the text; every reader leaves the position unchanged on failure.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool Char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Between `min_digits` and `max_digits` decimal digits.
  bool Number(size_t min_digits, size_t max_digits, int& value) {
    size_t n = 0;
    int v = 0;
    while (pos_ + n < text_.size() && n < max_digits && IsDigit(text_[pos_ + n])) {
      v = v * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min_digits) return false;
    if (pos_ + n < text_.size() && IsDigit(text_[pos_ + n])) return false;  // too many digits
    pos_ += n;
    value = v;
    return true;
  }
  bool Letters(size_t count, std::string_view& out) {
    if (text_.size() - pos_ < count) return false;
    for (size_t i = 0; i < count; ++i) {
      if (!IsAlpha(text_[pos_ + i])) return false;
    }
    out = text_.substr(pos_, count);
    pos_ += count;
    return true;
  }
  void SkipSpaces() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  std::string_view Rest() const { return text_.substr(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// 1 to 12 for the English month abbreviations in any case, 0 otherwise.
int MonthFromName(std::string_view name) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int m = 0; m < 12; ++m) {
    const char* candidate = kMonths[m];
    if (Lower(name[0]) == candidate[0] && Lower(name[1]) == candidate[1] &&
        Lower(name[2]) == candidate[2]) {
      return m + 1;
    }
  }
  return 0;
}

}  // namespace

bool CVorlHelper::HttpDateToTime(const Vek::CStringT<char>& text, Vek::Time& time) {
  int64_t seconds = 0;
  if (!HttpDateToTime(text, seconds)) return false;
  time = Vek::Time::FromTimeT(static_cast<time_t>(seconds));
  return true;
}

bool CVorlHelper::HttpDateToTime(const Vek::CStringT<char>& date_text, int64_t& unix_seconds) {
  const std::string_view text = date_text.view();
  if (text.empty()) return false;
  Cursor c(text);
  std::string_view weekday, month_name;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;

  c.SkipSpaces();
  if (!c.Letters(3, weekday) || !c.Char(',')) return false;
  c.SkipSpaces();
  if (!c.Number(1, 2, day)) return false;
  // The separator after the day decides the form: '-' cookie form, ' ' RFC 1123.
  char sep = '-';
  if (!c.Char('-')) {
    if (!c.Char(' ')) return false;
    sep = ' ';
  }
  if (!c.Letters(3, month_name) || !c.Char(sep)) return false;
  const int month = MonthFromName(month_name);
  if (month == 0) return false;
  if (sep == '-') {
    if (!c.Number(2, 4, year)) return false;
    if (year < 100) year += 2000;
    else if (year < 1000) return false;  // a three-digit year is no form we know
  } else {
    if (!c.Number(4, 4, year)) return false;
  }
  if (!c.Char(' ')) return false;
  c.SkipSpaces();
  if (!c.Number(1, 2, hour) || !c.Char(':') || !c.Number(1, 2, minute) || !c.Char(':') ||
      !c.Number(1, 2, second)) {
    return false;
  }
  // What may follow: nothing, or the zone name of UTC.
  c.SkipSpaces();
  std::string_view rest = c.Rest();
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  if (!rest.empty() && rest != "GMT" && rest != "UTC" && rest != "gmt" && rest != "utc") return false;

  // The calendar check (day within its month, a leap second allowed) is the time type's.
  Vek::Time::Exploded fields;
  fields.year = year;
  fields.month = month;
  fields.day_of_month = day;
  fields.hour = hour;
  fields.minute = minute;
  fields.second = second;
  Vek::Time time;
  if (!Vek::Time::FromUTCExploded(fields, &time)) return false;
  unix_seconds = time.ToTimeT();
  return true;
}

}  // namespace QV_webservice
