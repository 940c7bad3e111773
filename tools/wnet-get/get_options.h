// wnet-get's command line, in curl's habits:
//
//   wnet-get [-o FILE|- | -O] [-X METHOD] [-I] [-d DATA|@file|@-] [-F name=@file|name=value]...
//            [-H "Name: value"|-H "Name:"]... [-x [http://]host:port] [-k] [--cacert FILE]
//            [-v] [-s] [-f] [--max-time SECONDS] URL
//
// Short options without a value may be grouped ("-sf"); a short option's value may follow it
// directly ("-oFILE") or as the next argument; a long option's value follows "=" or comes as the
// next argument ("--max-time=5", "--cacert ca.pem"). "--" ends the options.
//
// Thread affinity: none (plain values).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wnet_get {

// The longest --max-time: the request's time-out is a 32-bit count of whole seconds.
inline constexpr double kMaxTimeLimitSeconds = 4294967295.0;

struct FormPart {
  std::string name;
  std::string value;     // the text of a name=value part
  std::string file;      // the path of a name=@file part (value empty)
};

// The request methods the library's request entities carry; any other method name goes out as a
// custom method on top of GET (no body) or POST (with a body).
enum class BaseMethod { kGet, kPost, kPut, kPatch, kDelete };

// How the chosen method goes out.
struct MethodPlan {
  BaseMethod base = BaseMethod::kGet;
  std::string custom;    // non-empty: the method name sent instead of the base method's
  bool no_body = false;  // HEAD: the response has no body to wait for
};

struct GetOptions {
  std::string url;
  std::string output;                 // -o: a file path; empty or "-": the body goes to stdout
  bool remote_name = false;           // -O: save under the URL path's last segment
  std::string method;                 // -X; empty: GET, HEAD with -I, POST with -d / -F
  bool head = false;                  // -I: HEAD, the response headers go to stdout
  std::vector<std::string> data;      // -d, in order; "@path" items are read at run time ("@-": stdin)
  std::vector<FormPart> form;         // -F, in order
  std::vector<std::string> headers;   // -H, as given ("Name: value", or "Name:" to remove a header)
  std::string proxy;                  // -x, as host:port (an "http://" prefix is taken off)
  std::string ca_file;                // --cacert: a PEM file of trusted certificates
  bool insecure = false;              // -k: accept the server's certificate for this run
  bool verbose = false;               // -v
  bool silent = false;                // -s
  bool fail_on_http_error = false;    // -f
  double max_time_seconds = 0;        // --max-time; 0: no limit
  bool help = false;                  // -h / --help

  // The method name the request goes out with.
  std::string EffectiveMethod() const;
  // How that method is carried.
  MethodPlan Plan() const;
  // Whether the body goes to stdout (neither -o nor -O, or -o -).
  bool OutputToStdout() const { return !remote_name && (output.empty() || output == "-"); }
  // The --max-time as the request's whole seconds (rounded up); 0 without a limit.
  uint32_t MaxTimeWholeSeconds() const;
};

struct ParseResult {
  std::optional<GetOptions> options;  // set on success
  std::string error;                  // one line, set on failure
};

// Reads argv[1..argc); never exits or prints.
[[nodiscard]] ParseResult ParseGetOptions(int argc, const char* const* argv);

// The usage text printed for -h and after a usage error.
const char* UsageText();

// Splits "host:port" or "[v6]:port"; false for anything else or a port outside 1..65535.
[[nodiscard]] bool SplitHostPort(const std::string& text, std::string& host, int& port);

}  // namespace wnet_get
