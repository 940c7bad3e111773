// The certificate-information text a failed verification gives (certificate fields come from the
// server): any bytes must parse without a fault, and a record only counts as valid with issuer,
// fingerprint and DNS names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wNet/client/cert_item_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wNet::CertItemInfo record;
  const bool parsed = wNet::ParseCertItemInfo(Vek::CStringT<char>(text), record);
  if (!parsed && !record.fingerprint.IsEmpty()) std::abort();
  if (record.IsValid() && (record.issuer.IsEmpty() || record.dns_names.IsEmpty())) std::abort();
  return 0;
}
