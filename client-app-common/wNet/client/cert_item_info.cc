// The process-wide certificate record.
#include "wNet/client/cert_item_info.h"

#include <atomic>
#include <mutex>

namespace wNet {

namespace {

std::atomic<CertItemInfo*> g_record{nullptr};
std::once_flag g_record_once;

}  // namespace

CertItemInfo& EnsureCertItemInfoRecord() {
  // Never freed: requests of any thread may still reach it while the process ends.
  std::call_once(g_record_once, [] { g_record.store(new CertItemInfo(), std::memory_order_release); });
  return *g_record.load(std::memory_order_acquire);
}

bool HasCertItemInfoRecord() { return g_record.load(std::memory_order_acquire) != nullptr; }

}  // namespace wNet
