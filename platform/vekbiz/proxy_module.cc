#include "vekbiz/proxy_module.h"

#include <atomic>

#include "ambit/log.h"

namespace Vek {
namespace {

std::atomic<bool> g_active{false};
std::atomic<QXProxy::IQxProxyResolveService*> g_service{nullptr};
std::atomic<QXProxy::IQxProxyEnterpriseAdapter*> g_adapter{nullptr};

}  // namespace

bool VekProxyModuleLoader::IsModuleAvailable() { return false; }

bool VekProxyModuleLoader::DynamicLoadVorlProxyModule(const CStringT<wchar_t>& path) {
  WLOG(3, "Mx7Vd2Kp9Ql", << "asynchronous proxy module is not available on this platform; path " << path);
  return false;
}

void VekProxyModuleLoader::UnloadVorlProxyModule() {}

bool VekProxyModuleLoader::IsAsyncProxyEnabled() { return g_active.load(std::memory_order_acquire); }

QXProxy::IQxProxyResolveService* VekProxyModuleLoader::GetServiceProvider() {
  return g_service.load(std::memory_order_acquire);
}

QXProxy::IQxProxyEnterpriseAdapter* VekProxyModuleLoader::GetEnterpriseAdapter() {
  return g_adapter.load(std::memory_order_acquire);
}

void VekProxyModuleLoader::InstallForTesting(QXProxy::IQxProxyResolveService* service,
                                             QXProxy::IQxProxyEnterpriseAdapter* adapter) {
  g_service.store(service, std::memory_order_release);
  g_adapter.store(adapter, std::memory_order_release);
  g_active.store(service != nullptr || adapter != nullptr, std::memory_order_release);
}

}  // namespace Vek
