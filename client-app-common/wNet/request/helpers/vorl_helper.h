// Small shared lookups of the request engine: the extension / MIME-type table and the reader of
// HTTP cookie dates.
//
// Thread-safe: every operation may be called from any thread. The MIME table is built once, on
// first use, and only read afterwards.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"
#include "veklib/vek_time.h"

namespace QV_webservice {

class CVorlHelper {
 public:
  // The MIME type whose extension is exactly `ext` (with its leading "."; case matters), or an
  // empty text. When several MIME types share an extension, the first in MIME-type order wins.
  static Vek::CStringT<char> MimeTypeFromExt(const Vek::CStringT<char>& ext);

  // The extension (with its leading ".") kept for the MIME type `mime` (exact match); false and
  // `ext` unchanged when the table has no such type.
  static bool ExtFromMime(const Vek::CStringT<char>& mime, Vek::CStringT<char>& ext);

  // Number of MIME types in the table.
  static size_t MimeTypeCount();

  // Reads a cookie or HTTP date. Two forms are read, the month name in any case and the zone
  // taken as GMT:
  //   "Wdy, DD-Mon-YYYY HH:MM:SS GMT"   (cookie form; a year below 100 gets 2000 added)
  //   "Wdy, DD Mon YYYY HH:MM:SS GMT"   (RFC 1123)
  // False, with the out value unchanged, for an empty text, a text of another form, an unknown
  // month name or a field out of range.
  static bool HttpDateToTime(const Vek::CStringT<char>& text, Vek::Time& time);
  // The same as seconds since 1970-01-01 UTC.
  static bool HttpDateToTime(const Vek::CStringT<char>& text, int64_t& unix_seconds);
};

}  // namespace QV_webservice
