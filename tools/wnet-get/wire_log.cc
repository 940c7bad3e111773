#include "wire_log.h"

#include "ambit/log.h"
#include "terminal_text.h"

namespace wnet_get {
namespace {

constexpr std::string_view kCurlLog = "[CURL-LOG] This:";
// The escaped line ends the log keeps of libcurl's text.
constexpr std::string_view kCrLf = "\\r\\n";
constexpr std::string_view kLf = "\\n";

enum class Kind { kText, kHeaderOut, kHeaderIn, kOther };

struct Tagged {
  Kind kind;
  std::string_view text;
};

// "[CURL-LOG] This:<address> <TYPE>: <text>" split into its type and text.
bool Parse(std::string_view message, Tagged& out) {
  if (message.substr(0, kCurlLog.size()) != kCurlLog) return false;
  const size_t blank = message.find(' ', kCurlLog.size());
  if (blank == std::string_view::npos) return false;
  const size_t colon = message.find(": ", blank);
  if (colon == std::string_view::npos) return false;
  const std::string_view type = message.substr(blank + 1, colon - blank - 1);
  out.text = message.substr(colon + 2);
  if (type == "TEXT") {
    out.kind = Kind::kText;
  } else if (type == "HEADER_OUT") {
    out.kind = Kind::kHeaderOut;
  } else if (type == "HEADER_IN") {
    out.kind = Kind::kHeaderIn;
  } else {
    out.kind = Kind::kOther;
  }
  return true;
}

// Appends `prefix` + each non-empty piece of `text` split at `separator`.
void SplitInto(std::vector<std::string>& lines, std::string_view prefix, std::string_view text,
               std::string_view separator) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) lines.push_back(std::string(prefix) + TerminalSafe(piece));
    start = end + separator.size();
  }
}

}  // namespace

std::vector<std::string> WireLines(std::string_view message) {
  std::vector<std::string> lines;
  Tagged tagged{};
  if (!Parse(message, tagged)) return lines;
  switch (tagged.kind) {
    case Kind::kText:
      SplitInto(lines, "* ", tagged.text, kLf);
      break;
    case Kind::kHeaderOut:
      SplitInto(lines, "> ", tagged.text, kCrLf);
      break;
    case Kind::kHeaderIn:
      SplitInto(lines, "< ", tagged.text, kCrLf);
      break;
    case Kind::kOther:
      break;
  }
  return lines;
}

void ProxyWitness::See(std::string_view line) {
  if (line.substr(0, 2) != "> ") return;
  line.remove_prefix(2);
  // A request line: METHOD SP TARGET SP HTTP/x.
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first || line.substr(last + 1, 5) != "HTTP/") return;
  const std::string_view method = line.substr(0, first);
  if (method.find(':') != std::string_view::npos) return;  // a header line
  const std::string_view target = line.substr(first + 1, last - first - 1);
  const bool proxied = method == "CONNECT" || target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://";
  if (proxied) {
    use_ = ProxyUse::kThrough;
  } else if (use_ == ProxyUse::kUnknown) {
    use_ = ProxyUse::kDirect;
  }
}

std::vector<std::string> WireLogReader::TakeNewLines() {
  const std::vector<ambit::LogEntry> entries = ambit::MemoryLogSnapshot();
  const auto same = [this](const ambit::LogEntry& entry) {
    return entry.wall_ms == last_.wall_ms && entry.thread_id == last_.thread_id && entry.message == last_.message;
  };
  size_t first = 0;
  bool gap = false;
  if (!started_) {
    // Lines logged before the reader existed are not this request's.
    first = entries.size();
  } else if (have_last_) {
    if (seen_count_ > 0 && seen_count_ <= entries.size() && same(entries[seen_count_ - 1])) {
      first = seen_count_;  // nothing was dropped: the new lines follow the old ones
    } else {
      size_t found = entries.size();
      for (size_t i = entries.size(); i-- > 0;) {
        if (same(entries[i])) {
          found = i;
          break;
        }
      }
      if (found < entries.size()) {
        first = found + 1;
      } else {
        gap = true;  // the newest line read last time is gone: lines were dropped before this read
      }
    }
  }
  started_ = true;
  std::vector<std::string> lines;
  if (gap) lines.push_back("* (some lines of the wire log were dropped before they could be shown)");
  for (size_t i = first; i < entries.size(); ++i) {
    std::vector<std::string> more = WireLines(entries[i].message);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  seen_count_ = entries.size();
  if (!entries.empty()) {
    last_ = Seen{entries.back().wall_ms, entries.back().thread_id, entries.back().message};
    have_last_ = true;
  }
  return lines;
}

}  // namespace wnet_get
