// The process-wide extension / MIME-type table of CVorlHelper.
#include <map>
#include <string>
#include <utility>

#include "wNet/request/helpers/vorl_helper.h"

namespace QV_webservice {
namespace {

// (extension, MIME type) pairs in insertion order. A later pair replaces the extension of an
// earlier one with the same MIME type, so "application/octet-stream" keeps ".bin" only.
constexpr std::pair<const char*, const char*> kMimePairs[] = {
    {".aac", "audio/aac"},
    {".abw", "application/x-abiword"},
    {".arc", "application/octet-stream"},
    {".avi", "video/x-msvideo"},
    {".azw", "application/vnd.amazon.ebook"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".bz", "application/x-bzip"},
    {".bz2", "application/x-bzip2"},
    {".csh", "application/x-csh"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".epub", "application/epub+zip"},
    {".es", "application/ecmascript"},
    {".gif", "image/gif"},
    {".html", "text/html"},
    {".ico", "image/x-icon"},
    {".ics", "text/calendar"},
    {".jar", "application/java-archive"},
    {".jpg", "image/jpeg"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".midi", "audio/midi audio/x-midi"},
    {".mpeg", "video/mpeg"},
    {".mpkg", "application/vnd.apple.installer+xml"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".ogx", "application/ogg"},
    {".otf", "font/otf"},
    {".png", "image/png"},
    {".pdf", "application/pdf"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/x-rar-compressed"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-sh"},
    {".svg", "image/svg+xml"},
    {".swf", "application/x-shockwave-flash"},
    {".tar", "application/x-tar"},
    {".tiff", "image/tiff"},
    {".ts", "application/typescript"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".vsd", "application/vnd.visio"},
    {".wav", "audio/wav"},
    {".wav", "audio/x-wav"},
    {".mp3", "audio/mpeg"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "application/xml"},
    {".xul", "application/vnd.mozilla.xul+xml"},
    {".zip", "application/zip"},
    {".3gp", "video/3gpp"},
    {".3gp", "audio/3gpp"},
    {".3g2", "video/3gpp2"},
    {".3g2", "audio/3gpp2"},
    {".7z", "application/x-7z-compressed"},
    {".mp4", "video/mp4"},
    {".mp3", "audio/mp3"},
    {".m4a", "audio/mp4"},
};

// MIME type -> extension, ordered by MIME type. std::less<> lets string_view keys look up
// without a copy.
using MimeMap = std::map<std::string, std::string, std::less<>>;

// Builds the inverse of kMimePairs: the MIME type becomes the key and the extension the value. The
// lookups below read this one map, so its key order also decides which type MimeTypeFromExt
// returns.
const MimeMap& Table() {
  // Function-local static: built once, thread-safe, never changed afterwards.
  static const MimeMap table = [] {
    MimeMap m;
    // Plain assignment through operator[] lets a later pair overwrite an earlier one; emplace or
    // insert would keep the first extension instead, so the order of kMimePairs matters. An
    // extension listed under two types, such as ".wav", keeps both entries because the keys
    // differ.
    for (const auto& [ext, mime] : kMimePairs) m[mime] = ext;
    return m;
  }();
  return table;
}

}  // namespace

// Scans the values in key order, since the map is keyed by MIME type, and stops at the first hit.
// ".mp3" is stored under "audio/mp3" and "audio/mpeg"; '3' sorts before 'e', so the result is
// "audio/mp3". In the same way ".3gp" gives "audio/3gpp", not "video/3gpp". ".arc" gives an empty
// text because ".bin" has taken its only entry.
Vek::CStringT<char> CVorlHelper::MimeTypeFromExt(const Vek::CStringT<char>& ext) {
  for (const auto& [mime, e] : Table()) {
    if (e == ext.view()) return Vek::CStringT<char>(mime);
  }
  return {};
}

// A direct key lookup, so a type with parameters, such as "text/html; charset=utf-8", is not
// found. The two directions are not exact inverses: "audio/x-wav" gives ".wav", but
// MimeTypeFromExt turns ".wav" into "audio/wav".
bool CVorlHelper::ExtFromMime(const Vek::CStringT<char>& mime, Vek::CStringT<char>& ext) {
  const MimeMap& table = Table();
  auto it = table.find(mime.view());
  if (it == table.end()) return false;
  // Written only after a hit, so a caller may put a default into `ext` before the call.
  ext = it->second;
  return true;
}

// Counts distinct MIME types, not pairs: one less than kMimePairs has, because
// "application/octet-stream" stands there twice.
size_t CVorlHelper::MimeTypeCount() { return Table().size(); }

}  // namespace QV_webservice
