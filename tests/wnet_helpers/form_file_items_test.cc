// The acceptance rule of enciphered file items.
#include <gtest/gtest.h>

#include "wNet/request/helpers/form_file_items.h"

namespace {

using wNet::FileTransferOverE2EInfo_s;
using wNet::IsAcceptableEncryptedFileItem;

// Checks which enciphered file items are accepted for upload and for download, and when a post
// item takes its content from a file. The table starts from a complete item, spoils one field at a
// time and asks for the verdict in both directions. This placeholder pointer satisfies the check
// for a crypto object.
Vek::IVorlCryptoUtil* FakeCrypto() {
  // Only compared with null; never called.
  static char anything;
  return reinterpret_cast<Vek::IVorlCryptoUtil*>(&anything);
}

FileTransferOverE2EInfo_s Full() {
  FileTransferOverE2EInfo_s item;
  item.crypto = FakeCrypto();
  item.key = "k1";
  item.second_key = "k2";
  item.path = L"/data/a.bin";
  item.field_name = "file";
  item.content_type = "application/octet-stream";
  item.file_name = "a.bin";
  item.alg = Vek::EncryptAlg_V2;
  return item;
}

TEST(EncryptedFileItem, AcceptanceTable) {
  struct Case {
    const char* name;
    void (*change)(FileTransferOverE2EInfo_s&);
    bool upload;
    bool download;
  };
  // A download needs the crypto object, the key, the path and a known algorithm. An upload also
  // needs the second key and the form's field name, content type and file name, so those rows
  // differ only in the upload column.
  const Case cases[] = {
      {"full", [](FileTransferOverE2EInfo_s&) {}, true, true},
      {"no crypto", [](FileTransferOverE2EInfo_s& i) { i.crypto = nullptr; }, false, false},
      {"no key", [](FileTransferOverE2EInfo_s& i) { i.key.Empty(); }, false, false},
      {"no second key", [](FileTransferOverE2EInfo_s& i) { i.second_key.Empty(); }, false, true},
      {"no path", [](FileTransferOverE2EInfo_s& i) { i.path.Empty(); }, false, false},
      {"no field", [](FileTransferOverE2EInfo_s& i) { i.field_name.Empty(); }, false, true},
      {"no type", [](FileTransferOverE2EInfo_s& i) { i.content_type.Empty(); }, false, true},
      {"no file name", [](FileTransferOverE2EInfo_s& i) { i.file_name.Empty(); }, false, true},
      {"alg 0", [](FileTransferOverE2EInfo_s& i) { i.alg = Vek::EncryptAlg_None; }, false, false},
      {"alg 3", [](FileTransferOverE2EInfo_s& i) { i.alg = static_cast<Vek::EncryptAlg>(3); }, false, false},
      {"alg 1", [](FileTransferOverE2EInfo_s& i) { i.alg = Vek::EncryptAlg_V1; }, true, true},
  };
  for (const auto& c : cases) {
    // A fresh item for each row keeps one row's change from spoiling the next.
    FileTransferOverE2EInfo_s item = Full();
    c.change(item);
    EXPECT_EQ(IsAcceptableEncryptedFileItem(item, false), c.upload) << c.name;
    // The second argument selects the download rule.
    EXPECT_EQ(IsAcceptableEncryptedFileItem(item, true), c.download) << c.name;
  }
}

TEST(PostFileItem, ReadsFromFileUnlessItCarriesData) {
  QV_webservice::PostFileItem item;
  EXPECT_TRUE(item.ReadsFromFile());
  item.data = "abc";
  item.size = 0;  // data of size 0 is read from its file
  EXPECT_TRUE(item.ReadsFromFile());
  // Only a data pointer together with a non-zero size switches the item away from its file.
  item.size = 3;
  EXPECT_FALSE(item.ReadsFromFile());
}

}  // namespace
