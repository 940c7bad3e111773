// Rules of the form file records.
#include "wNet/request/helpers/form_file_items.h"

namespace wNet {

bool IsAcceptableEncryptedFileItem(const FileTransferOverE2EInfo_s& item, bool downloading_request) {
  // EncryptAlg_None, the value a new record starts with, matches neither cipher, so an item whose
  // alg was never set is refused in both directions.
  const bool alg_ok = item.alg == Vek::EncryptAlg_V1 || item.alg == Vek::EncryptAlg_V2;
  if (item.crypto == nullptr || !alg_ok || item.key.IsEmpty() || item.path.IsEmpty()) return false;
  if (downloading_request) return true;
  return !item.second_key.IsEmpty() && !item.field_name.IsEmpty() && !item.content_type.IsEmpty() &&
         !item.file_name.IsEmpty();
}

}  // namespace wNet
