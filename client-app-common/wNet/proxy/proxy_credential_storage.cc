/*
 * Forwards credential reads and writes to the property store, under the one section kSection, and
 * turns its answer into 1 or 0; a null store gives 0.
 */
#include "wNet/proxy/proxy_credential_storage.h"

#include "vekbiz/app_prop_store.h"

namespace VorlProxy {

int AppPropCredentialStorage::Write(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& value) {
  if (store_ == nullptr) return 0;
  return store_->SetValue(Vek::CStringT<wchar_t>(kSection), key, value) ? 1 : 0;
}

int AppPropCredentialStorage::Read(const Vek::CStringT<wchar_t>& key, Vek::CStringT<wchar_t>& value) {
  if (store_ == nullptr) return 0;
  return store_->GetValue(Vek::CStringT<wchar_t>(kSection), key, value) ? 1 : 0;
}

}  // namespace VorlProxy
