// wnet-get's command line, in curl's habits:
//
//   wnet-get [-o FILE | -O] [-X METHOD] [-d DATA|@file] [-F name=@file|name=value]... [-H "Name: value"]...
//            [-x host:port] [-v] [-s] [-f] [--max-time SECONDS] URL
//
// Short options without a value may be grouped ("-sf"); a short option's value may follow it
// directly ("-oFILE") or as the next argument; "--max-time=N" and "--max-time N" are both taken.
// "--" ends the options.
//
// Thread affinity: none (plain values).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace wnet_get {

struct FormPart {
  std::string name;
  std::string value;     // the text of a name=value part
  std::string file;      // the path of a name=@file part (value empty)
};

struct GetOptions {
  std::string url;
  std::string output;                 // -o: the download path; empty writes the body to stdout
  bool remote_name = false;           // -O: save under the URL path's last segment
  std::string method;                 // -X; empty: GET, or POST with -d / -F
  std::vector<std::string> data;      // -d, in order; "@path" items are read at run time
  std::vector<FormPart> form;         // -F, in order
  std::vector<std::string> headers;   // -H, as given ("Name: value")
  std::string proxy;                  // -x host:port
  bool verbose = false;               // -v
  bool silent = false;                // -s
  bool fail_on_http_error = false;    // -f
  double max_time_seconds = 0;        // --max-time; 0: no limit
  bool help = false;                  // -h / --help

  // The method the request goes out with.
  std::string EffectiveMethod() const;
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
