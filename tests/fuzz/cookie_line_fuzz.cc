// Cookie lines as servers send them ("Set-Cookie:" values): the value found is a piece of the line.
// The same text also goes through the port stripper and the maker-service host test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veklib/cstring.h"
#include "wNet/request/helpers/cookie_list.h"
#include "wNet/request/helpers/maker_service_host.h"
#include "wNet/request/helpers/vorl_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how much of the rest is the cookie name asked for.
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t name_length = std::min<size_t>(data[0] % 8, rest.size());
  const std::string_view name = rest.substr(0, name_length);
  const std::string_view line = rest.substr(name_length);
  std::string value;
  if (QV_webservice::ParseCookieLine(line, name.empty() ? std::string_view("sid") : name, value)) {
    if (value.size() > line.size()) __builtin_trap();
  }
  const std::string stripped = QV_webservice::StripPort(line);
  if (stripped.size() > line.size()) __builtin_trap();
  QV_webservice::ClassifyMakerServiceUrl(Vek::CStringT<char>(std::string(line)));
  return 0;
}
