// The process-wide certificate record.
#include "wNet/client/cert_item_info.h"

#include <atomic>
#include <mutex>
#include <string_view>

namespace wNet {

namespace {

// Holds one lazily created certificate record for the process and turns "key:value;key:value" text
// into record fields. The two halves are independent: the parser writes only to the record its
// caller passes, and creating the shared record parses nothing.
std::atomic<CertItemInfo*> g_record{nullptr};
std::once_flag g_record_once;

}  // namespace

CertItemInfo& EnsureCertItemInfoRecord() {
  // Never freed: requests of any thread may still reach it while the process ends.
  std::call_once(g_record_once, [] { g_record.store(new CertItemInfo(), std::memory_order_release); });
  return *g_record.load(std::memory_order_acquire);
}

// Reads the pointer without passing through the once flag, so it must be atomic; the acquire load
// pairs with the release store, making a non-null answer imply a fully constructed record.
bool HasCertItemInfoRecord() { return g_record.load(std::memory_order_acquire) != nullptr; }

}  // namespace wNet

namespace wNet {

namespace {

struct CertKey {
  std::string_view key;
  Vek::CStringT<char> CertItemInfo::*field;
};

constexpr CertKey kCertKeys[] = {
    {"FingerPrint", &CertItemInfo::fingerprint},   {"SN", &CertItemInfo::serial_number},
    {"Subject", &CertItemInfo::subject},           {"Issuer", &CertItemInfo::issuer},
    {"CA FingerPrint", &CertItemInfo::ca_fingerprint}, {"DNS Names", &CertItemInfo::dns_names},
    {"Request Host", &CertItemInfo::request_host}, {"Error", &CertItemInfo::error},
    {"SubjectOrgName", &CertItemInfo::subject_org}, {"IssuerOrgName", &CertItemInfo::issuer_org},
    {"ValidStart", &CertItemInfo::valid_from},     {"ValidExpiry", &CertItemInfo::valid_until},
};

}  // namespace

// Fields without an entry keep their old values, since `out` is never cleared, and a repeated key
// overwrites the earlier value.
bool ParseCertItemInfo(const Vek::CStringT<char>& text, CertItemInfo& out) {
  const std::string_view all = text.view();
  bool first = true;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view entry = all.substr(start, end - start);
    start = end + 1;
    const size_t colon = entry.find(':');
    const std::string_view key = colon == std::string_view::npos ? entry : entry.substr(0, colon);
    // Only the first colon splits, so "ValidStart:10:30" yields "10:30"; a key without a colon
    // empties its field.
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
    if (first) {
      // Empty text also fails here, before any write to `out`.
      if (key != "FingerPrint" || value.empty()) return false;
      first = false;
    }
    for (const CertKey& known : kCertKeys) {
      if (key != known.key) continue;
      out.*known.field = Vek::CStringT<char>(value);
      // A subject also names the DNS names until a "DNS Names" entry says otherwise.
      if (known.field == &CertItemInfo::subject) out.dns_names = Vek::CStringT<char>(value);
      break;
    }
    if (end == all.size()) break;
  }
  return true;
}

}  // namespace wNet
