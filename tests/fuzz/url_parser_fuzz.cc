// URLs and query strings handed to the URL parser: every getter and both query readers take any
// input, and a parsed query never yields an empty name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "veklib/utf8.h"
#include "wNet/client/url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QV_webservice::UrlParser* parser = QV_webservice::UrlParser::Create();
  if (parser == nullptr) return 0;
  const std::wstring wide = Vek::Utf8ToWide(text);
  if (parser->SetUrl(wide.empty() ? L"x" : wide) != 0) {
    (void)parser->SetUrl(L"http://127.0.0.1/p");
    parser->AppendQueryParam(L"k", wide.empty() ? L"v" : wide, (size & 1) != 0);
  }
  (void)parser->GetUrl();
  (void)parser->GetScheme();
  (void)parser->GetHost();
  (void)parser->GetPort();
  (void)parser->GetPath();
  (void)parser->GetFragment();
  (void)parser->GetZoneId();
  QV_webservice::QueryParamMap plain;
  QV_webservice::QueryParamMap decoded;
  parser->GetQueryParams(plain);
  parser->GetQueryParamsDecoded(decoded, (size & 2) != 0);
  for (const auto& [name, value] : plain) {
    if (name.empty()) __builtin_trap();
  }
  if (plain.size() != decoded.size()) __builtin_trap();
  parser->decrement();
  return 0;
}
