// FindCookieValue over libcurl's cookie-file lines.
#include "wNet/request/helpers/cookie_list.h"

#include <curl/curl.h>

namespace QV_webservice {
namespace {

void SkipTabs(std::string_view line, size_t& pos) {
  while (pos < line.size() && line[pos] == '\t') ++pos;
}

// The field at `pos` up to the next tab (or the end); `pos` moves past it.
std::string_view Field(std::string_view line, size_t& pos) {
  size_t end = line.find('\t', pos);
  if (end == std::string_view::npos) end = line.size();
  std::string_view field = line.substr(pos, end - pos);
  pos = end;
  return field;
}

}  // namespace

bool ParseCookieLine(std::string_view line, std::string_view name, std::string& value) {
  // libcurl ends lines without a newline, but a line read from a cookie file may carry one.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t pos = 0;
  SkipTabs(line, pos);
  // domain, subdomain flag, path, secure flag, expiry
  for (int i = 0; i < 5; ++i) {
    if (pos >= line.size()) return false;
    Field(line, pos);
    if (pos >= line.size()) return false;  // no tab after a field: the line is cut short
    SkipTabs(line, pos);
  }
  std::string_view cookie_name = Field(line, pos);
  if (cookie_name != name) return false;
  SkipTabs(line, pos);
  value.assign(line.substr(pos < line.size() ? pos : line.size()));
  return true;
}

int FindCookieValue(const curl_slist* list, std::string_view name, std::string& value) {
  if (list == nullptr || name.empty()) return 0;
  value.clear();
  for (const curl_slist* item = list; item != nullptr; item = item->next) {
    if (item->data == nullptr) continue;
    if (ParseCookieLine(item->data, name, value)) break;
  }
  return value.empty() ? 0 : 1;
}

}  // namespace QV_webservice
