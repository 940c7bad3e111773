#include "get_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace wnet_get {
namespace {

constexpr int kMaxPort = 65535;

ParseResult Fail(std::string error) {
  ParseResult result;
  result.error = std::move(error);
  return result;
}

bool ParseSeconds(const std::string& text, double& seconds) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0) return false;
  seconds = value;
  return true;
}

bool ParseFormPart(const std::string& text, FormPart& part) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  part.name = text.substr(0, eq);
  const std::string rest = text.substr(eq + 1);
  if (!rest.empty() && rest[0] == '@') {
    part.file = rest.substr(1);
    return !part.file.empty();
  }
  part.value = rest;
  return true;
}

bool IsHeaderLine(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  for (size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') return false;
  }
  return true;
}

// Applies one option that takes a value; false with `error` set for a bad value.
bool TakeValue(char option, const std::string& value, GetOptions& out, std::string& error) {
  switch (option) {
    case 'o':
      if (value.empty()) {
        error = "-o needs a file name";
        return false;
      }
      out.output = value;
      return true;
    case 'X':
      if (value.empty() || value.find_first_of(" \t\r\n") != std::string::npos) {
        error = "-X needs a method name";
        return false;
      }
      out.method = value;
      return true;
    case 'd':
      if (value == "@") {
        error = "-d @ needs a file name";
        return false;
      }
      out.data.push_back(value);
      return true;
    case 'F': {
      FormPart part;
      if (!ParseFormPart(value, part)) {
        error = "-F needs name=@file or name=value, got \"" + value + "\"";
        return false;
      }
      out.form.push_back(std::move(part));
      return true;
    }
    case 'H':
      if (!IsHeaderLine(value)) {
        error = "-H needs \"Name: value\", got \"" + value + "\"";
        return false;
      }
      out.headers.push_back(value);
      return true;
    case 'x': {
      std::string host;
      int port = 0;
      if (!SplitHostPort(value, host, port)) {
        error = "-x needs host:port, got \"" + value + "\"";
        return false;
      }
      out.proxy = value;
      return true;
    }
    default:
      error = std::string("unknown option -") + option;
      return false;
  }
}

bool TakesValue(char option) {
  return std::string_view("oXdFHx").find(option) != std::string_view::npos;
}

}  // namespace

std::string GetOptions::EffectiveMethod() const {
  if (!method.empty()) return method;
  return data.empty() && form.empty() ? "GET" : "POST";
}

const char* UsageText() {
  return "Usage: wnet-get [options] URL\n"
         "  -o FILE              write the body to FILE (a GET is downloaded by the file-transfer manager)\n"
         "  -O                   like -o, named after the URL path's last segment (not decoded)\n"
         "  -X METHOD            request method\n"
         "  -d DATA|@file        send DATA (or the file's bytes) as the body; repeated items join with '&'\n"
         "  -F name=@file        post a multipart form part from a file (name=value for text)\n"
         "  -H \"Name: value\"     add a request header (repeatable)\n"
         "  -x host:port         use this HTTP proxy\n"
         "  -v                   show request and response headers on stderr (secrets masked)\n"
         "  -s                   silent: no progress bar, no error line\n"
         "  -f                   fail with exit code 22 on HTTP status 400 and above\n"
         "  --max-time SECONDS   give up after this long (exit code 28)\n"
         "  -h, --help           this text\n";
}

bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
  }
  if (host.empty() || host.find_first_of(" \t\r\n/@") != std::string::npos) return false;
  const std::string digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::atoi(digits.c_str());
  return port >= 1 && port <= kMaxPort;
}

ParseResult ParseGetOptions(int argc, const char* const* argv) {
  GetOptions out;
  std::vector<std::string> positional;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] == '-') {
      const size_t eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      if (name == "--help") {
        out.help = true;
        continue;
      }
      if (name != "--max-time") return Fail("unknown option " + name);
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        return Fail("--max-time needs a number of seconds");
      }
      if (!ParseSeconds(value, out.max_time_seconds)) {
        return Fail("--max-time needs a positive number of seconds, got \"" + value + "\"");
      }
      continue;
    }
    for (size_t k = 1; k < arg.size(); ++k) {
      const char option = arg[k];
      if (TakesValue(option)) {
        std::string value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < argc) {
          value = argv[++i];
        } else {
          return Fail(std::string("-") + option + " needs a value");
        }
        std::string error;
        if (!TakeValue(option, value, out, error)) return Fail(error);
        break;
      }
      switch (option) {
        case 'v': out.verbose = true; break;
        case 's': out.silent = true; break;
        case 'f': out.fail_on_http_error = true; break;
        case 'O': out.remote_name = true; break;
        case 'h': out.help = true; break;
        default: return Fail(std::string("unknown option -") + option);
      }
    }
  }
  if (out.help) {
    ParseResult result;
    result.options = std::move(out);
    return result;
  }
  if (positional.empty()) return Fail("no URL given");
  if (positional.size() > 1) return Fail("more than one URL given: \"" + positional[1] + "\"");
  if (!out.data.empty() && !out.form.empty()) return Fail("-d and -F cannot be used together");
  if (out.remote_name && !out.output.empty()) return Fail("-o and -O cannot be used together");
  out.url = positional[0];
  const size_t scheme = out.url.find("://");
  if (scheme == std::string::npos) return Fail("the URL needs a scheme (http:// or https://): \"" + out.url + "\"");
  const std::string name = out.url.substr(0, scheme);
  if (name != "http" && name != "https") return Fail("unsupported scheme \"" + name + "\"");
  ParseResult result;
  result.options = std::move(out);
  return result;
}

}  // namespace wnet_get
