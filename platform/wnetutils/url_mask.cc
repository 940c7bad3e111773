#include "wnetutils/url_mask.h"

#include <functional>

#include "wnetutils/url_split.h"

namespace wnetutils {
namespace {

// An unsplittable text is logged at most this long.
constexpr size_t kMaxFallbackLength = 2048;

bool HoldsEmail(std::string_view segment) {
  if (segment.find('@') != std::string_view::npos) return true;
  for (size_t i = 0; i + 2 < segment.size(); ++i) {
    if (segment[i] == '%' && segment[i + 1] == '4' && segment[i + 2] == '0') return true;
  }
  return false;
}

// Replaces every "/"-separated segment that holds an e-mail address.
std::string MaskEmailSegments(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (HoldsEmail(segment)) {
      out += kMaskText;
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// Keeps the keys of "k=v" pairs and masks every non-empty value; a pair without "=" may itself be a
// secret and is masked whole.
std::string MaskQuery(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      if (!pair.empty()) out += kMaskText;
    } else {
      out += pair.substr(0, eq + 1);
      if (eq + 1 < pair.size()) out += kMaskText;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

std::string MaskUnsplittable(std::string_view text) {
  if (text.size() > kMaxFallbackLength) text = text.substr(0, kMaxFallbackLength);
  size_t cut = text.find_first_of("?#");
  std::string out = MaskEmailSegments(text.substr(0, cut));
  if (cut != std::string_view::npos) {
    out += text[cut];
    out += kMaskText;
  }
  // A log line must not be split or coloured by what a caller passed in.
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string MaskUrlText(std::string_view url) {
  UrlParts parts;
  if (!SplitUrl(url, parts)) return MaskUnsplittable(url);
  std::string out = parts.scheme;
  out += "://";
  if (!parts.user_info.empty()) {
    out += kMaskText;
    out += '@';
  }
  out += parts.HostForUrl();
  if (parts.port >= 0) {
    out += ':';
    out += std::to_string(parts.port);
  }
  out += MaskEmailSegments(parts.path);
  if (parts.has_query) {
    out += '?';
    out += MaskQuery(parts.query);
  }
  if (parts.has_fragment) {
    out += '#';
    if (!parts.fragment.empty()) out += kMaskText;
  }
  return out;
}

// What this thread masked last: a request logs its URL several times on each thread it passes,
// and the masking is a pure function of the text. The URL itself is not kept (it may carry
// secrets), only its size and hash beside the masked form.
thread_local bool t_last_gone = false;
struct LastMasked {
  ~LastMasked() { t_last_gone = true; }
  size_t size = 0;
  size_t hash = 0;
  std::string masked;
};
thread_local LastMasked t_last;

}  // namespace

std::string MaskUrlForLog(std::string_view url) {
  if (url.empty()) return {};
  // While the thread's objects are destroyed, nothing is remembered.
  if (t_last_gone) return MaskUrlText(url);
  const size_t hash = std::hash<std::string_view>{}(url);
  if (t_last.size == url.size() && t_last.hash == hash) return t_last.masked;
  std::string masked = MaskUrlText(url);
  t_last.size = url.size();
  t_last.hash = hash;
  t_last.masked = masked;
  return masked;
}

}  // namespace wnetutils
