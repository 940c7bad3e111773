/*
 * Turns the generated constant arrays into the root bundle, the web PKI root set and the CT log
 * list. Each table is a function-local static built on the first call of its accessor. The public
 * readers return references to those statics and the testing setters write through the same
 * accessors, so a reference taken earlier shows the replaced contents.
 */
#include "wbtls/trust_data.h"

#include "wbtls/trust_data_testing.h"

namespace wbtls {
namespace {

std::unordered_map<std::string, bool> MakeWebPKIRootSet() {
  std::unordered_map<std::string, bool> set;
  // The array carries no length: a null entry ends the loop, so the data must finish with one. A
  // repeated fingerprint is kept once.
  for (const char* const* entry = trust_data::kWebPKIRootFingerprints; *entry != nullptr; ++entry) {
    set.emplace(*entry, true);
  }
  return set;
}

std::vector<CTLogInfo> MakeCTLogList() {
  std::vector<CTLogInfo> logs;
  // Here the entry with a null key is the terminator; its description is not looked at.
  for (const trust_data::CTLogData* entry = trust_data::kBuiltinCTLogs; entry->key != nullptr; ++entry) {
    logs.push_back(CTLogInfo{entry->key, entry->description});
  }
  return logs;
}

// Made from the generated constant data on first use: a process that never verifies a TLS peer
// never copies the bundle (about 80 KiB) nor builds the tables.
std::string& RootBundle() {
  static std::string bundle = trust_data::kBuiltinRootBundle;
  return bundle;
}
std::unordered_map<std::string, bool>& WebPKIRoots() {
  static std::unordered_map<std::string, bool> roots = MakeWebPKIRootSet();
  return roots;
}
std::vector<CTLogInfo>& CTLogs() {
  static std::vector<CTLogInfo> logs = MakeCTLogList();
  return logs;
}

}  // namespace

const std::string& BuiltinRootBundle() { return RootBundle(); }
const std::unordered_map<std::string, bool>& WebPKIRootSet() { return WebPKIRoots(); }
const std::vector<CTLogInfo>& BuiltinCTLogList() { return CTLogs(); }

// The lookup is an exact string match, so the set's keys must be spelled the way the Bare format
// writes a SHA-256 fingerprint.
bool isWebPKIRoot(const Certificate& cert) {
  return WebPKIRoots().count(cert.SHA256Fingerprint().ToString(FingerprintFormat::Bare)) != 0;
}

namespace testing {

void SetBuiltinRootBundleForTesting(std::string pem) { RootBundle() = std::move(pem); }

void SetWebPKIRootsForTesting(const std::vector<std::string>& fingerprints) {
  std::unordered_map<std::string, bool>& roots = WebPKIRoots();
  roots.clear();
  for (const auto& fingerprint : fingerprints) roots.emplace(fingerprint, true);
}

void SetBuiltinCTLogsForTesting(std::vector<CTLogInfo> logs) { CTLogs() = std::move(logs); }

}  // namespace testing
}  // namespace wbtls
