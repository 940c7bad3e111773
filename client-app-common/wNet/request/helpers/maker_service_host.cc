// The maker-service host test.
#include "wNet/request/helpers/maker_service_host.h"

#include "settings/settings.h"
#include "veklib/a2bt.h"
#include "wnetutils/service_domains.h"
#include "wnetutils/url_split.h"
#include "wnetutils/vorl_url_utils.h"

namespace QV_webservice {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool PlainHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A leading "." removed, then the port.
std::string Normalise(std::string_view url) {
  if (!url.empty() && url.front() == '.') url.remove_prefix(1);
  return StripPort(url);
}

bool SplitWith(const Vek::IVorlUrlUtils* utils, std::string_view url, wnetutils::UrlParts& parts) {
  return utils != nullptr ? utils->SplitUrl(url, parts) : wnetutils::SplitUrl(url, parts);
}

}  // namespace

std::string StripPort(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ':') {
      size_t j = i + 1;
      while (j < text.size() && IsDigit(text[j])) ++j;
      const bool digits = j > i + 1;
      const bool boundary = j == text.size() || text[j] == '/' || text[j] == '?' || text[j] == '#';
      if (digits && boundary) {
        i = j;  // drop ":" and the digits
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

int IsHostOfDomain(const Vek::CStringT<char>& url_text, const Vek::CStringT<char>& domain_text) {
  std::string_view url = url_text.view();
  const std::string domain = LowerAscii(domain_text.view());
  if (url.empty() || domain.empty()) return 0;
  std::string full = url.find("://") == std::string_view::npos ? "https://" + std::string(url) : std::string(url);
  wnetutils::UrlParts parts;
  if (!SplitWith(GetVorlUrlUtils(), full, parts)) return 0;
  std::string_view host = parts.host;
  if (!PlainHost(host)) return 0;
  if (host == domain) return 1;
  const std::string dotted = "." + domain;
  const size_t at = host.find(dotted);
  return (at != std::string_view::npos && at + dotted.size() == host.size()) ? 1 : 0;
}

int IsHostOfDomain(const Vek::CStringT<wchar_t>& url, const Vek::CStringT<wchar_t>& domain) {
  return IsHostOfDomain(Vek::CStringT<char>(Vek::W2U8(url)), Vek::CStringT<char>(Vek::W2U8(domain)));
}

namespace {

MakerServiceKind Classify(std::string_view url, const Vek::IVorlUrlUtils* utils) {
  const std::string normalised = Normalise(url);

  // The shape every maker-service URL has: a web scheme, no user info, a plain ASCII host.
  wnetutils::UrlParts parts;
  if (!SplitWith(utils, normalised, parts) || parts.ipv6_host || !parts.user_info.empty()) {
    return MakerServiceKind::kNone;
  }
  if (parts.scheme != "http" && parts.scheme != "https" && parts.scheme != "ws" && parts.scheme != "wss") {
    return MakerServiceKind::kNone;
  }
  std::string_view host = parts.host;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!PlainHost(host)) return MakerServiceKind::kNone;

  const std::string developer = wnetutils::DeveloperDomain();
  if (!developer.empty()) {
    if (IsHostOfDomain(Vek::CStringT<char>(normalised), Vek::CStringT<char>(developer)) == 1 ||
        (utils != nullptr && wnetutils::HostIsInDomain(host, developer))) {
      return MakerServiceKind::kDeveloper;
    }
  }
  // Without the URL utility the domain tests answer no.
  if (utils != nullptr && utils->IsMakerDomainUrl(normalised, wnetutils::kMakerDomainsOnly)) {
    return MakerServiceKind::kMaker;
  }
  return MakerServiceKind::kNone;
}

// A thread's last answer, and whether it is already destroyed (a question asked while the
// thread's objects are destroyed is answered afresh).
thread_local bool t_last_answer_gone = false;
struct LastAnswer {
  ~LastAnswer() { t_last_answer_gone = true; }
  uint64_t generation = 0;  // 0: none kept
  std::string url;
  MakerServiceKind kind = MakerServiceKind::kNone;
};
thread_local LastAnswer t_last_answer;

}  // namespace

MakerServiceKind ClassifyMakerServiceUrl(const Vek::CStringT<char>& url) {
  if (url.IsEmpty()) return MakerServiceKind::kNone;
  const Vek::IVorlUrlUtils* utils = GetVorlUrlUtils();
  // One request asks for its URL several times (the emit, the session key). With the built-in URL
  // utility the answer depends on the URL and the settings only, so each thread keeps its last
  // answer until either changes.
  if (utils == nullptr || utils != DefaultVorlUrlUtils() || t_last_answer_gone) return Classify(url.view(), utils);
  LastAnswer& last = t_last_answer;
  const uint64_t generation = platform::settings::Generation() + 1;
  if (last.generation == generation && last.url == url.view()) return last.kind;
  last.kind = Classify(url.view(), utils);
  last.url.assign(url.view());
  last.generation = generation;
  return last.kind;
}

int IsMakerServiceUrl(const Vek::CStringT<char>& url) {
  return ClassifyMakerServiceUrl(url) != MakerServiceKind::kNone ? 1 : 0;
}

int IsMakerServiceUrl(const Vek::CStringT<wchar_t>& url) {
  return IsMakerServiceUrl(Vek::CStringT<char>(Vek::W2U8(url)));
}

}  // namespace QV_webservice
