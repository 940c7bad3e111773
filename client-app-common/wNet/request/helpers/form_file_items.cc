// Rules of the form file records.
#include "wNet/request/helpers/form_file_items.h"

#include <openssl/crypto.h>

namespace wNet {
namespace {

void Wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

FileTransferOverE2EInfo_s::~FileTransferOverE2EInfo_s() {
  Wipe(key);
  Wipe(second_key);
}

bool IsAcceptableEncryptedFileItem(const FileTransferOverE2EInfo_s& item, bool downloading_request) {
  const bool alg_ok = item.alg == Vek::EncryptAlg_V1 || item.alg == Vek::EncryptAlg_V2;
  if (item.crypto == nullptr || !alg_ok || item.key.empty() || item.path.empty()) return false;
  if (downloading_request) return true;
  return !item.second_key.empty() && !item.field_name.empty() && !item.content_type.empty() &&
         !item.file_name.empty();
}

}  // namespace wNet
