#include "wNet/websocket/request_entity_helpers.h"

#include "vekbiz/app_prop_store.h"

namespace QV_webservice {

namespace {

// The property store's data type of the account record.
constexpr int kAccountRecordDataType = 1;

}  // namespace

Vek::CStringT<wchar_t> GetAccountIdFromAppStore() {
  Vek::IVorlAppPropData* store = Vek::GetVorlAppPropDataApi(kAccountRecordDataType);
  Vek::VorlAccountRecord_s record;
  if (store == nullptr || !store->GetAccountRecord(record)) return Vek::CStringT<wchar_t>();
  return record.account_id;
}

}  // namespace QV_webservice
