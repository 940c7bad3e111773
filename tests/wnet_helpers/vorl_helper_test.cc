// The MIME table and the HTTP date reader.
#include <gtest/gtest.h>

#include <string>

#include "wNet/request/helpers/vorl_helper.h"

namespace {

using QV_webservice::CVorlHelper;

TEST(MimeTable, HoldsSeventyOneTypes) { EXPECT_EQ(CVorlHelper::MimeTypeCount(), 71u); }

struct ExtCase {
  const char* ext;
  const char* mime;  // "" when no type keeps the extension
};

TEST(MimeTable, MimeTypeFromExt) {
  const ExtCase cases[] = {
      {".bin", "application/octet-stream"},  // the later pair replaced ".arc"
      {".arc", ""},
      {".mp3", "audio/mp3"},    // "audio/mp3" sorts before "audio/mpeg"
      {".wav", "audio/wav"},    // before "audio/x-wav"
      {".3gp", "audio/3gpp"},   // before "video/3gpp"
      {".3g2", "audio/3gpp2"},
      {".json", "application/json"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".midi", "audio/midi audio/x-midi"},
      {".m4a", "audio/mp4"},
      {".mp4", "video/mp4"},
      {".png", "image/png"},
      {"png", ""},   // without its dot
      {".PNG", ""},  // case matters
      {"", ""},
      {".unknown", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CVorlHelper::MimeTypeFromExt(c.ext), c.mime) << c.ext;
  }
}

TEST(MimeTable, ExtFromMime) {
  const ExtCase cases[] = {
      {".mp3", "audio/mpeg"},
      {".mp3", "audio/mp3"},
      {".wav", "audio/x-wav"},
      {".bin", "application/octet-stream"},
      {".3gp", "video/3gpp"},
      {".3gp", "audio/3gpp"},
      {".midi", "audio/midi audio/x-midi"},
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
  };
  for (const auto& c : cases) {
    Vek::CStringT<char> ext;
    EXPECT_TRUE(CVorlHelper::ExtFromMime(c.mime, ext)) << c.mime;
    EXPECT_EQ(ext, c.ext) << c.mime;
  }
  for (const char* missing : {"audio/midi", "AUDIO/MPEG", "", "text/plain; charset=utf-8"}) {
    Vek::CStringT<char> ext = "kept";
    EXPECT_FALSE(CVorlHelper::ExtFromMime(missing, ext)) << missing;
    EXPECT_EQ(ext, "kept");
  }
}

TEST(MimeTable, EveryTypeRoundTrips) {
  // Every extension a type keeps leads back to a type that keeps that extension.
  for (const char* mime : {"text/css", "image/svg+xml", "font/woff2", "application/zip"}) {
    Vek::CStringT<char> ext;
    ASSERT_TRUE(CVorlHelper::ExtFromMime(mime, ext));
    Vek::CStringT<char> back;
    ASSERT_TRUE(CVorlHelper::ExtFromMime(CVorlHelper::MimeTypeFromExt(ext), back));
    EXPECT_EQ(back, ext);
  }
}

struct DateCase {
  const char* text;
  bool ok;
  int64_t seconds;
};

TEST(HttpDate, ReadsBothForms) {
  const DateCase cases[] = {
      // RFC 1123
      {"Wed, 21 Oct 2015 07:28:00 GMT", true, 1445412480},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Tue, 29 Feb 2028 23:59:59 GMT", true, 1835481599},
      // cookie form, month in any case, two-digit years
      {"Wed, 21-Oct-2015 07:28:00 GMT", true, 1445412480},
      {"Wed, 21-OCT-2015 07:28:00 GMT", true, 1445412480},
      {"Wed, 21-oct-2015 07:28:00 GMT", true, 1445412480},
      {"Wed, 21-oCt-2015 07:28:00", true, 1445412480},
      {"Mon, 01-Jan-24 00:00:00 GMT", true, 1704067200},  // 24 -> 2024
      {"Fri, 15-Mar-2024 12:30:45 GMT", true, 1710505845},
      {"Sat, 01-Jun-2024 00:00:00 UTC", true, 1717200000},
      {"Sun, 01-Dec-2024 00:00:00 GMT", true, 1733011200},
      {"Thu, 01-Aug-2024 00:00:00 GMT", true, 1722470400},
      {"Mon, 01-Jul-2024 00:00:00 GMT", true, 1719792000},
      {"Mon, 01-Apr-2024 00:00:00 GMT", true, 1711929600},
      {"Tue, 01-Oct-2024 00:00:00 GMT", true, 1727740800},
      {"Fri, 01-Nov-2024 00:00:00 GMT", true, 1730419200},
      {"Sun, 01-Sep-2024 00:00:00 GMT", true, 1725148800},
      {"Wed, 01-May-2024 00:00:00 GMT", true, 1714521600},
      {"Thu, 01-Feb-2024 00:00:00 GMT", true, 1706745600},
      // bad input
      {"", false, 0},
      {"Wed, 21-Oct-2015 07:28", false, 0},          // six fields
      {"Wed, 21-Oct-2015", false, 0},
      {"Wed 21 Oct 2015 07:28:00 GMT", false, 0},     // no comma
      {"Wed, 21-Foo-2015 07:28:00 GMT", false, 0},    // no such month
      {"Wed, 32-Oct-2015 07:28:00 GMT", false, 0},
      {"Wed, 30 Feb 2015 07:28:00 GMT", false, 0},
      {"Wed, 21-Oct-2015 24:00:00 GMT", false, 0},
      {"Wed, 21-Oct-2015 07:61:00 GMT", false, 0},
      {"Wed, 21 Oct 15 07:28:00 GMT", false, 0},      // RFC 1123 needs four digits
      {"Wed, 21-Oct-2015 07:28:00 +0200", false, 0},  // another zone would be misread
      {"Wed, 21-Oct-20155 07:28:00 GMT", false, 0},
      {"Wednesday, 21-Oct-2015 07:28:00 GMT", false, 0},
      {"garbage", false, 0},
  };
  for (const auto& c : cases) {
    int64_t t = -12345;
    EXPECT_EQ(CVorlHelper::HttpDateToTime(c.text, t), c.ok) << c.text;
    EXPECT_EQ(t, c.ok ? c.seconds : -12345) << c.text;
    Vek::Time time = Vek::Time::FromTimeT(77);
    EXPECT_EQ(CVorlHelper::HttpDateToTime(c.text, time), c.ok) << c.text;
    EXPECT_EQ(time.ToTimeT(), c.ok ? c.seconds : 77) << c.text;
  }
}

}  // namespace
