// The key-value storage that keeps the proxy credential store between runs
// (`VorlProxy::IProxyCredentialStorage`), and `VorlProxy::AppPropCredentialStorage`, the storage
// on the host's application property store (an enciphered 0600 file, see vekbiz/app_prop_store.h).
//
// The provider reaches the storage through its sink's GetCredentialStorage, which answers an
// IProxyCredentialStorage (or null). Thread-safe as far as the store beneath is: the property
// store locks every operation.
#pragma once

#include "veklib/cstring.h"

namespace Vek {
class IVorlAppPropData;
}  // namespace Vek

namespace VorlProxy {

class IProxyCredentialStorage {
 public:
  virtual ~IProxyCredentialStorage() = default;
  // Stores `value` under `key`; non-zero when kept.
  virtual int Write(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& value) = 0;
  // The value of `key`; non-zero when found.
  virtual int Read(const Vek::CStringT<wchar_t>& key, Vek::CStringT<wchar_t>& value) = 0;
};

class AppPropCredentialStorage final : public IProxyCredentialStorage {
 public:
  // The property-store section the values live in.
  static constexpr const wchar_t* kSection = L"wNet.proxy";

  // `store` must outlive this object; null makes every operation fail.
  explicit AppPropCredentialStorage(Vek::IVorlAppPropData* store) : store_(store) {}

  int Write(const Vek::CStringT<wchar_t>& key, const Vek::CStringT<wchar_t>& value) override;
  int Read(const Vek::CStringT<wchar_t>& key, Vek::CStringT<wchar_t>& value) override;

 private:
  Vek::IVorlAppPropData* store_;
};

}  // namespace VorlProxy
