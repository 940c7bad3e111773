#include "wnetutils/service_domains.h"

#include "settings/settings.h"
#include "wnetutils/url_split.h"

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wnetutils {
namespace {

constexpr const char* kMakerDomainsKey = "wnetutils.maker_domains";
constexpr const char* kDeveloperDomainKey = "wnetutils.developer_domain";

constexpr const char* kDefaultMakerDomains[kMakerDomainPatternCount] = {
    "vorl.test", "vorlus.test", "vorl-cdn.test", "vorl-api.test", "vorl-gov.test"};
constexpr const char* kDefaultDeveloperDomain = "vorl-dev.test";

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Domain names with characters outside letters, digits, "-" and "." are ignored: they could not
// be matched safely and no real deployment uses them.
bool PlainDomain(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
  for (char c : domain) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> MakerDomains() {
  std::vector<std::string> out;
  Json::Value configured = platform::settings::Get(kMakerDomainsKey);
  if (configured.isArray()) {
    for (const Json::Value& item : configured) {
      if (out.size() == kMakerDomainPatternCount) break;
      if (!item.isString()) continue;
      std::string domain = LowerAscii(item.asString());
      if (PlainDomain(domain)) out.push_back(std::move(domain));
    }
    return out;
  }
  for (const char* domain : kDefaultMakerDomains) out.emplace_back(domain);
  return out;
}

std::string DeveloperDomain() {
  std::string domain = LowerAscii(platform::settings::GetString(kDeveloperDomainKey, kDefaultDeveloperDomain));
  return PlainDomain(domain) ? domain : std::string();
}

std::string PatternForDomain(std::string_view domain) {
  std::string lowered = LowerAscii(domain);
  if (!PlainDomain(lowered)) return {};
  std::string pattern = "(?:[hH][tT][tT][pP][sS]?|[wW][sS][sS]?)://(?:[A-Za-z0-9-]+\\.)*";
  for (char c : lowered) {
    if (c >= 'a' && c <= 'z') {
      pattern += '[';
      pattern += c;
      pattern += static_cast<char>(c - 'a' + 'A');
      pattern += ']';
    } else if (c == '.') {
      pattern += "\\.";
    } else {
      pattern += c;
    }
  }
  pattern += "\\.?(?:[/?#].*)?";
  return pattern;
}

std::string MakerDomainPattern(int index) {
  if (index < 0 || index >= kMakerDomainPatternCount) return {};
  std::vector<std::string> domains = MakerDomains();
  if (static_cast<size_t>(index) >= domains.size()) return {};
  return PatternForDomain(domains[static_cast<size_t>(index)]);
}

std::string DeveloperDomainPattern() {
  std::string domain = DeveloperDomain();
  return domain.empty() ? std::string() : PatternForDomain(domain);
}

bool HostIsInDomain(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

namespace {

// The maker domains and the developer domain as the settings give them now.
struct KeptDomains {
  std::vector<std::string> maker;
  std::string developer;
};

// Every request asks (the compliance check, the TLS set-up), so the lists are built again only
// when the settings may have changed, and each thread keeps the lists it saw last: settled lists
// cost one atomic read, no lock. The answer stays valid on the calling thread until its next call.
const KeptDomains& CurrentDomains() {
  static std::mutex lock;
  static uint64_t built_generation = 0;
  static std::shared_ptr<const KeptDomains> domains;
  thread_local uint64_t seen_generation = 0;
  thread_local std::shared_ptr<const KeptDomains> seen;
  const uint64_t generation = platform::settings::Generation() + 1;
  if (seen != nullptr && seen_generation == generation) return *seen;
  std::lock_guard<std::mutex> guard(lock);
  if (domains == nullptr || built_generation != generation) {
    domains = std::make_shared<const KeptDomains>(KeptDomains{MakerDomains(), DeveloperDomain()});
    built_generation = generation;
  }
  seen = domains;
  seen_generation = generation;
  return *seen;
}

// HostIsInDomain for a host in any case against a lower-case domain, without a lowered copy.
bool HostIsInDomainNoCase(std::string_view host, std::string_view domain) {
  if (host.empty() || domain.empty() || host.size() < domain.size()) return false;
  const auto same = [](std::string_view a, std::string_view lower) {
    for (size_t i = 0; i < a.size(); ++i) {
      const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (host.size() == domain.size()) return same(host, domain);
  return host.size() > domain.size() + 1 && host[host.size() - domain.size() - 1] == '.' &&
         same(host.substr(host.size() - domain.size()), domain);
}

}  // namespace

bool IsMakerDomainUrl(std::string_view url, int flags) {
  // Asked for one URL several times in a row (the compliance check, then the TLS set-up, with and
  // without the developer domain): each thread keeps both answers for the last URL it asked about,
  // until the settings may have changed. Otherwise split and compared in place.
  struct Last {
    uint64_t generation = 0;  // settings generation + 1 the answers were made at (0: none)
    std::string url;
    bool maker = false;
    bool developer = false;
  };
  thread_local Last t_last;
  const uint64_t generation = platform::settings::Generation() + 1;
  if (t_last.generation != generation || t_last.url != url) {
    t_last.generation = 0;
    bool maker = false;
    bool developer = false;
    UrlPartViews parts;
    if (SplitUrlViews(url, parts) && !parts.ipv6_host) {
      std::string_view host = parts.host;
      if (!host.empty() && host.back() == '.') host.remove_suffix(1);
      const KeptDomains& domains = CurrentDomains();
      for (const std::string& domain : domains.maker) {
        if (HostIsInDomainNoCase(host, domain)) {
          maker = true;
          break;
        }
      }
      developer = HostIsInDomainNoCase(host, domains.developer);
    }
    t_last.url.assign(url);
    t_last.maker = maker;
    t_last.developer = developer;
    t_last.generation = generation;
  }
  return t_last.maker || ((flags & kIncludeDeveloperDomain) != 0 && t_last.developer);
}

}  // namespace wnetutils
