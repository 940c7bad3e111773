/*
 * Turns the command line into a GetOptions or one error line, and works out from the options how
 * the request's method goes out. ParseGetOptions() walks the arguments once, passing short options
 * to TakeFlag() or TakeValue() and looking long ones up in kLongOptions. Rules that span several
 * options are checked after the walk, so the order they were given in does not matter. The first
 * failure ends the parse through Fail(), so a result holds either options or an error.
 */
#include "get_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "terminal_text.h"

namespace wnet_get {
namespace {

constexpr int kMaxPort = 65535;
constexpr std::string_view kHttpPrefix = "http://";

// The error line quotes what was given: made one line that starts no terminal escape.
ParseResult Fail(const std::string& error) {
  ParseResult result;
  result.error = TerminalSafe(error);
  return result;
}

// A positive number of seconds the request's 32-bit time-out can hold; out-of-range values
// ("1e300", "4294967296.5") are refused rather than converted.
bool ParseSeconds(const std::string& text, double& seconds) {
  if (text.empty()) return false;
  // strtod() reports overflow through errno but does not clear it on success, so an old value
  // would look like a failure.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The end test refuses trailing text such as "5s"; isfinite() refuses "inf" and "nan", which
  // strtod() accepts.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return false;
  if (value <= 0 || value > kMaxTimeLimitSeconds) return false;
  seconds = value;
  return true;
}

// Splits at the first '=', so "a=b=c" is the part a with the text "b=c". "a=" is an empty text
// part, while "a=@" is refused for want of a file name.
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

// Accepts "Name: value" and "Name:". A CR or LF would start another header line and a NUL would
// cut the text short as a C string, so they are refused anywhere; blanks are refused just before
// the colon.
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

// An HTTP method is a token: letters, digits and !#$%&'*+-.^_`|~.
bool IsMethodToken(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "host:port", "http://host:port" or "http://host:port/" as host:port; false for anything else.
bool ParseProxy(const std::string& text, std::string& hostPort, std::string& error) {
  std::string rest = text;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    if (rest.compare(0, kHttpPrefix.size(), kHttpPrefix) != 0) {
      error = "-x takes an HTTP proxy (host:port or http://host:port), got \"" + text + "\"";
      return false;
    }
    rest = rest.substr(kHttpPrefix.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
  }
  std::string host;
  int port = 0;
  if (!SplitHostPort(rest, host, port)) {
    error = "-x needs host:port or http://host:port, got \"" + text + "\"";
    return false;
  }
  // The host and port were split just to check them; the text is kept whole, with the brackets of
  // an IPv6 address.
  hostPort = rest;
  return true;
}

// Applies one short option that takes a value; false with `error` set for a bad value.
bool TakeValue(char option, const std::string& value, GetOptions& out, std::string& error) {
  switch (option) {
    case 'o':
      if (value.empty()) {
        error = "-o needs a file name (or - for stdout)";
        return false;
      }
      out.output = value;
      return true;
    case 'X':
      if (!IsMethodToken(value)) {
        error = "-X needs a method name, got \"" + value + "\"";
        return false;
      }
      out.method = value;
      return true;
    case 'd':
      // A bare "@" names no file. An empty value is accepted, and still counts as a body: the list
      // is no longer empty, so the method becomes POST.
      if (value == "@") {
        error = "-d @ needs a file name (or - for stdin)";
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
        error = "-H needs \"Name: value\" (or \"Name:\" to remove a header), got \"" + value + "\"";
        return false;
      }
      out.headers.push_back(value);
      return true;
    case 'x':
      return ParseProxy(value, out.proxy, error);
    default:
      error = std::string("unknown option -") + option;
      return false;
  }
}

// These letters must match the cases of TakeValue(). A letter missing here would be tried as a
// flag and reported as unknown.
bool TakesValue(char option) { return std::string_view("oXdFHx").find(option) != std::string_view::npos; }

// Applies one short option without a value; false for an unknown one.
bool TakeFlag(char option, GetOptions& out) {
  switch (option) {
    case 'v': out.verbose = true; return true;
    case 's': out.silent = true; return true;
    case 'f': out.fail_on_http_error = true; return true;
    case 'k': out.insecure = true; return true;
    case 'I': out.head = true; return true;
    case 'O': out.remote_name = true; return true;
    case 'h': out.help = true; return true;
    default: return false;
  }
}

// Long options: those without a value stand for a short flag.
struct LongOption {
  const char* name;
  char flag;         // the short flag it stands for, or 0
  bool takes_value;
};
// An entry without a value needs a flag that TakeFlag() knows, since its result is ignored for
// long options. An entry with a value needs its own branch in TakeLongValue(), where every name
// but --max-time is handled as --cacert.
constexpr LongOption kLongOptions[] = {
    {"--help", 'h', false},
    {"--insecure", 'k', false},
    {"--max-time", 0, true},
    {"--cacert", 0, true},
};

// Applies a long option's value; false with `error` set.
bool TakeLongValue(const std::string& name, const std::string& value, GetOptions& out, std::string& error) {
  if (name == "--max-time") {
    if (!ParseSeconds(value, out.max_time_seconds)) {
      error = "--max-time needs a number of seconds above 0 and at most 4294967295, got \"" + value + "\"";
      return false;
    }
    return true;
  }
  // --cacert
  if (value.empty()) {
    error = "--cacert needs a file name";
    return false;
  }
  out.ca_file = value;
  return true;
}

}  // namespace

// An explicit -X wins over -I, and -I over the method implied by a body.
std::string GetOptions::EffectiveMethod() const {
  if (!method.empty()) return method;
  if (head) return "HEAD";
  return data.empty() && form.empty() ? "GET" : "POST";
}

MethodPlan GetOptions::Plan() const {
  const std::string name = EffectiveMethod();
  const bool body = !data.empty() || !form.empty();
  MethodPlan plan;
  // Either source is enough: with "-I -X GET" the name is GET, yet no body is awaited.
  plan.no_body = head || name == "HEAD";
  // Names are compared exactly, so "-X post" does not match and goes out as a custom name.
  if (name == "POST") {
    plan.base = BaseMethod::kPost;
  } else if (name == "PUT") {
    plan.base = BaseMethod::kPut;
  } else if (name == "PATCH") {
    plan.base = BaseMethod::kPatch;
  } else if (name == "DELETE") {
    plan.base = BaseMethod::kDelete;
  } else if (name == "GET" && !body) {
    plan.base = BaseMethod::kGet;
  } else {
    // HEAD, GET with a body and any other name: the name rides on GET or, with a body, on POST.
    plan.base = body ? BaseMethod::kPost : BaseMethod::kGet;
    // For example, "-X GET -d a" gives base POST with custom "GET", and "-I" alone gives base GET
    // with custom "HEAD".
    plan.custom = name;
  }
  return plan;
}

uint32_t GetOptions::MaxTimeWholeSeconds() const {
  if (max_time_seconds <= 0) return 0;
  // Rounding down would turn 0.2 into 0, which means no limit; rounding up makes it 1.
  const double whole = std::ceil(max_time_seconds);
  // The comparison is made on doubles before the cast, because converting a double beyond the
  // range of uint32_t is undefined.
  return whole >= kMaxTimeLimitSeconds ? static_cast<uint32_t>(kMaxTimeLimitSeconds) : static_cast<uint32_t>(whole);
}

const char* UsageText() {
  return "Usage: wnet-get [options] URL\n"
         "  -o FILE              write the body to FILE (a GET is downloaded by the file-transfer manager;\n"
         "                       a FIFO or device gets it as a stream; - is stdout)\n"
         "  -O                   like -o, named after the URL path's last segment (not decoded)\n"
         "  -X METHOD            request method (any name)\n"
         "  -I                   HEAD: print the response headers\n"
         "  -d DATA|@file|@-     send DATA (or the file's or stdin's bytes) as the body; repeated items\n"
         "                       join with '&'\n"
         "  -F name=@file        post a multipart form part from a file (name=value for text)\n"
         "  -H \"Name: value\"     add a request header, or remove one with \"Name:\" (repeatable)\n"
         "  -x [http://]host:port  use this HTTP proxy\n"
         "  -k, --insecure       accept the server's certificate for this run (never stored)\n"
         "  --cacert FILE        trust the certificates of this PEM file\n"
         "  -v                   show what went on the wire on stderr (secrets masked)\n"
         "  -s                   silent: no progress bar, no error line\n"
         "  -f                   fail with exit code 22 on HTTP status 400 and above\n"
         "  --max-time SECONDS   give up after this long (exit code 28)\n"
         "  -h, --help           this text\n";
}

// Gives the host without brackets: "[::1]:80" is host "::1" and port 80. The outputs may already
// be written when it returns false, so callers should use them on true alone.
bool SplitHostPort(const std::string& text, std::string& host, int& port) {
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The size test comes before the index and also refuses "[::1]", which has no port.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    // With more than one colon, as in a bare IPv6 address, it is unclear where the port starts, so
    // brackets are required.
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
  }
  // Refuses leftovers of a URL, such as "user@h:80" or "h/p:80".
  if (host.empty() || host.find_first_of(" \t\r\n/@") != std::string::npos) return false;
  const std::string digits = text.substr(colon + 1);
  // Five digits at most keeps the number within atoi()'s range; "99999" passes here and fails the
  // port range below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::atoi(digits.c_str());
  return port >= 1 && port <= kMaxPort;
}

// Every argument is a positional, the end marker, a long option or a group of short ones, tested
// in that order. After the walk, exactly one positional must remain as the URL, unless help was
// asked for.
ParseResult ParseGetOptions(int argc, const char* const* argv) {
  GetOptions out;
  std::vector<std::string> positional;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] != nullptr ? argv[i] : "";
    // A lone "-" and an empty argument are too short to be options, so they count as positionals.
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
      // Without '=' eq is npos, and substr() then takes the whole argument as the name.
      const std::string name = arg.substr(0, eq);
      const LongOption* option = nullptr;
      for (const LongOption& known : kLongOptions) {
        if (name == known.name) option = &known;
      }
      if (option == nullptr) return Fail("unknown option " + name);
      if (!option->takes_value) {
        if (eq != std::string::npos) return Fail(name + " takes no value");
        (void)TakeFlag(option->flag, out);
        continue;
      }
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        // Consumes the next argument whatever it looks like: "--cacert -k" names a file "-k" and
        // does not set the flag.
        value = argv[++i] != nullptr ? argv[i] : "";
      } else {
        return Fail(name + " needs a value");
      }
      std::string error;
      if (!TakeLongValue(name, value, out, error)) return Fail(error);
      continue;
    }
    // Walks a group letter by letter until one takes a value. "-sfo out" sets s and f and writes
    // to "out", while "-ofs" writes to a file named "fs".
    for (size_t k = 1; k < arg.size(); ++k) {
      const char option = arg[k];
      if (TakesValue(option)) {
        std::string value;
        if (k + 1 < arg.size()) {
          value = arg.substr(k + 1);
        } else if (i + 1 < argc) {
          value = argv[++i] != nullptr ? argv[i] : "";
        } else {
          return Fail(std::string("-") + option + " needs a value");
        }
        std::string error;
        if (!TakeValue(option, value, out, error)) return Fail(error);
        // The rest of this argument, if there was any, was the value and must not be read as more
        // flags.
        break;
      }
      if (!TakeFlag(option, out)) return Fail(std::string("unknown option -") + option);
    }
  }
  // Comes before the checks below so that "-h" works without a URL. A bad option met during the
  // walk has already failed by then.
  if (out.help) {
    ParseResult result;
    result.options = std::move(out);
    return result;
  }
  if (positional.empty()) return Fail("no URL given");
  if (positional.size() > 1) return Fail("more than one URL given: \"" + positional[1] + "\"");
  if (!out.data.empty() && !out.form.empty()) return Fail("-d and -F cannot be used together");
  if (out.head && (!out.data.empty() || !out.form.empty())) return Fail("-I cannot send a body (-d or -F)");
  // "-o -" also counts as an output here, so it cannot be combined with -O either.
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
