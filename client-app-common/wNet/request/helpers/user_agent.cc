// CQXUserAgentUtil: the default User-Agent.
#include "wNet/request/helpers/user_agent.h"

#include <sys/utsname.h>

#include <cstdint>
#include <mutex>
#include <string_view>

#include "settings/settings.h"
#include "veklib/a2bt.h"
#include "vekbiz/policy.h"

namespace QV_webservice {
namespace {

// The text policy whose text the administrator adds to the User-Agent.
constexpr int kUserAgentPolicy = 62;

// Printable characters only: the text goes into a header line.
std::string HeaderSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  return out;
}

// The operating system's version text and the architecture suffix; empty when unknown.
std::string OsVersionAndArch() {
  struct utsname name;
  if (::uname(&name) != 0) return {};
  std::string version = HeaderSafe(std::string(name.sysname) + " " + name.release);
  if (version.empty()) return {};
  const std::string_view machine = name.machine;
  const char* arch;
  if (machine == "aarch64" || machine == "arm64") {
    arch = " ARM64";
  } else if (sizeof(void*) == 8 || machine.find("64") != std::string_view::npos) {
    arch = " x64";
  } else {
    arch = " x86";
  }
  return version + arch;
}

}  // namespace

std::string CQXUserAgentUtil::GetDefaultUserAgent(const std::string& /*suffix*/) const {
  return DefaultUserAgent();
}

std::string CQXUserAgentUtil::DefaultUserAgent() {
  // Every request asks for the text; it changes only with the policy, so it is built again only
  // after the settings changed. The system's version cannot change while the process runs.
  static const std::string os = OsVersionAndArch();
  struct Cache {
    std::mutex mu;
    bool built = false;
    uint64_t generation = 0;
    std::string text;
  };
  static Cache* cache = new Cache();  // never destroyed: requests may run while the process exits
  const uint64_t generation = platform::settings::Generation();
  {
    std::lock_guard<std::mutex> lock(cache->mu);
    if (cache->built && cache->generation == generation) return cache->text;
  }
  std::string ua = "Mozilla/5.0 (VORLKT.Win";
  if (!os.empty()) ua += " " + os;
  Vek::CStringT<wchar_t> policy_text;
  Vek::QueryStringPolicyValueFromMemory(kUserAgentPolicy, policy_text);
  const std::string policy = HeaderSafe(Vek::W2U8(policy_text).view());
  if (!policy.empty()) ua += " " + policy;
  ua += ")";
  std::lock_guard<std::mutex> lock(cache->mu);
  // Kept only as the text of the generation read before the policy was: a change made meanwhile
  // has a later generation and is read on the next call.
  cache->built = true;
  cache->generation = generation;
  cache->text = ua;
  return ua;
}

}  // namespace QV_webservice
