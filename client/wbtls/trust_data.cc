#include "wbtls/trust_data.h"

#include "wbtls/trust_data_testing.h"

namespace wbtls {
namespace {

std::unordered_map<std::string, bool> MakeWebPKIRootSet() {
  std::unordered_map<std::string, bool> set;
  for (const char* const* entry = trust_data::kWebPKIRootFingerprints; *entry != nullptr; ++entry) {
    set.emplace(*entry, true);
  }
  return set;
}

std::vector<CTLogInfo> MakeCTLogList() {
  std::vector<CTLogInfo> logs;
  for (const trust_data::CTLogData* entry = trust_data::kBuiltinCTLogs; entry->key != nullptr; ++entry) {
    logs.push_back(CTLogInfo{entry->key, entry->description});
  }
  return logs;
}

// Built at load time from the generated constant data (constant-initialized, so no order issue).
std::string g_root_bundle = trust_data::kBuiltinRootBundle;
std::unordered_map<std::string, bool> g_webpki_roots = MakeWebPKIRootSet();
std::vector<CTLogInfo> g_ct_logs = MakeCTLogList();

}  // namespace

const std::string& BuiltinRootBundle() { return g_root_bundle; }
const std::unordered_map<std::string, bool>& WebPKIRootSet() { return g_webpki_roots; }
const std::vector<CTLogInfo>& BuiltinCTLogList() { return g_ct_logs; }

bool isWebPKIRoot(const Certificate& cert) {
  return g_webpki_roots.count(cert.SHA256Fingerprint().ToString(FingerprintFormat::Bare)) != 0;
}

namespace testing {

void SetBuiltinRootBundleForTesting(std::string pem) { g_root_bundle = std::move(pem); }

void SetWebPKIRootsForTesting(const std::vector<std::string>& fingerprints) {
  g_webpki_roots.clear();
  for (const auto& fingerprint : fingerprints) g_webpki_roots.emplace(fingerprint, true);
}

void SetBuiltinCTLogsForTesting(std::vector<CTLogInfo> logs) { g_ct_logs = std::move(logs); }

}  // namespace testing
}  // namespace wbtls
