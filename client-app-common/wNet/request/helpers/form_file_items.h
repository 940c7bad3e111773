// The records of files that a request posts in a multipart form: plain file items and
// end-to-end enciphered file items.
//
// Plain records, copied by value; the request builds them on the caller's thread and reads them
// on its worker while it prepares.
#pragma once

#include <cstdint>

#include "veklib/cstring.h"
#include "veklib/sensitive_string.h"
#include "wNet/request/helpers/cipher_stream_factory.h"

namespace QV_webservice {

// One file (or memory block) posted as a form part. The request's AddPostFile fills it.
struct PostFileItem {
  Vek::CStringT<wchar_t> name;          // form field name
  Vek::CStringT<wchar_t> path;          // file path; its last component is the part's file name
  Vek::CStringT<wchar_t> content_type;
  const void* data = nullptr;           // memory block the caller keeps alive, or null
  int64_t size = 0;                     // bytes of `data`
  Vek::CStringT<char> data_text;        // narrow data, empty at construction

  // An item is read from its file unless it carries data of a positive size.
  bool ReadsFromFile() const { return data == nullptr || size <= 0; }
};

}  // namespace QV_webservice

namespace wNet {

// One end-to-end enciphered file item. The key texts are secrets (wiped when the record is
// destroyed) and are never logged.
struct FileTransferOverE2EInfo_s {
  Vek::IVorlCryptoUtil* crypto = nullptr;
  Vek::CSensitiveStringT<char> key;
  Vek::CSensitiveStringT<char> second_key;
  Vek::CStringT<wchar_t> path;
  Vek::CStringT<char> field_name;
  Vek::CStringT<char> content_type;
  Vek::CStringT<char> file_name;
  Vek::EncryptAlg alg = Vek::EncryptAlg_None;
  unsigned parameter = 0;  // handed to the stream factory
};

// The acceptance rule of AddEncryptedFileItem: crypto utility set, both key texts, the path and
// the three form texts non-empty and the cipher 1 or 2; a downloading request needs only the
// crypto utility, the key text, the path and the cipher.
bool IsAcceptableEncryptedFileItem(const FileTransferOverE2EInfo_s& item, bool downloading_request);

}  // namespace wNet
