// The records of files that a request posts in a multipart form: plain file items and
// end-to-end enciphered file items.
//
// Plain records, copied by value; the request builds them on the caller's thread and reads them
// on its worker while it prepares.
#pragma once

#include <cstdint>
#include <string>

#include "wNet/request/helpers/cipher_stream_factory.h"

namespace QV_webservice {

// One file (or memory block) posted as a form part. The request's AddPostFile fills it.
struct PostFileItem {
  std::wstring name;           // form field name
  std::wstring path;           // file path; its last component is the part's file name
  std::wstring content_type;
  const void* data = nullptr;  // memory block the caller keeps alive, or null
  int64_t size = 0;            // bytes of `data`
  std::string data_text;       // narrow data, empty at construction

  // An item is read from its file unless it carries data of a positive size.
  bool ReadsFromFile() const { return data == nullptr || size <= 0; }
};

}  // namespace QV_webservice

namespace wNet {

// One end-to-end enciphered file item. The key texts are secrets: they are wiped when the record
// is destroyed and never logged.
struct FileTransferOverE2EInfo_s {
  Vek::IVorlCryptoUtil* crypto = nullptr;
  std::string key;
  std::string second_key;
  std::wstring path;
  std::string field_name;
  std::string content_type;
  std::string file_name;
  Vek::EncryptAlg alg = Vek::EncryptAlg_None;
  unsigned parameter = 0;  // handed to the stream factory

  FileTransferOverE2EInfo_s() = default;
  FileTransferOverE2EInfo_s(const FileTransferOverE2EInfo_s&) = default;
  FileTransferOverE2EInfo_s& operator=(const FileTransferOverE2EInfo_s&) = default;
  ~FileTransferOverE2EInfo_s();
};

// The acceptance rule of AddEncryptedFileItem: crypto utility set, both key texts, the path and
// the three form texts non-empty and the cipher 1 or 2; a downloading request needs only the
// crypto utility, the key text, the path and the cipher.
bool IsAcceptableEncryptedFileItem(const FileTransferOverE2EInfo_s& item, bool downloading_request);

}  // namespace wNet
