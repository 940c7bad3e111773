/*
 * Exercises the crypto helper object through its process-wide accessor, its concrete class and its
 * interface. Expected values are well-known digests and encodings, or round trips. Each test
 * builds its own instance on the stack, so the accessor is back to null between tests. Several
 * failure cases reuse an output string that still holds an earlier result, which shows that a
 * failed call clears it.
 */
#include "wnetutils/vorl_crypto_util.h"

#include "wnetutils/digest.h"
#include "wnetutils/text_encoding.h"

#include <gtest/gtest.h>

namespace {

TEST(WNetCryptoUtil, AbsentUntilAnInstanceLivesAndOldestAnswers) {
  EXPECT_EQ(GetWNetCryptoUtil(), nullptr);
  {
    QV_webservice::WNetCryptoUtilImp first;
    EXPECT_EQ(GetWNetCryptoUtil(), &first);
    {
      QV_webservice::WNetCryptoUtilImp second;
      // The newer object must not take over while the older one lives, and its destruction at the
      // end of this scope must not unregister the first.
      EXPECT_EQ(GetWNetCryptoUtil(), &first);
    }
    EXPECT_EQ(GetWNetCryptoUtil(), &first);
  }
  EXPECT_EQ(GetWNetCryptoUtil(), nullptr);
}

TEST(WNetCryptoUtil, DigestsAndEncodingsForwardToTheTables) {
  QV_webservice::WNetCryptoUtilImp util;
  std::string out;
  ASSERT_TRUE(util.Sha256("abc", 3, out));
  EXPECT_EQ(wnetutils::HexEncode(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(util.Sha1("abc", 3, out));
  EXPECT_EQ(wnetutils::HexEncode(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A null pointer with a nonzero length is refused, while null with length 0 counts as empty
  // input and still yields the 32 raw digest bytes.
  EXPECT_FALSE(util.Sha256(nullptr, 1, out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(util.Sha256(nullptr, 0, out));
  EXPECT_EQ(out.size(), 32u);

  ASSERT_TRUE(util.Base64Encode("foobar", out));
  EXPECT_EQ(out, "Zm9vYmFy");
  EXPECT_FALSE(util.Base64Decode("Zm9v!", out));
  ASSERT_TRUE(util.HexEncode("\x01", out));
  EXPECT_EQ(out, "01");
  ASSERT_TRUE(util.PercentEncode("a b", out));
  EXPECT_EQ(out, "a%20b");
}

TEST(WNetCryptoUtil, UrlDigestNamesTheResourceNotItsDecorations) {
  QV_webservice::WNetCryptoUtilImp util;
  std::string a, b;
  ASSERT_TRUE(util.UrlDigest("https://h.test/file.bin?v=1", a));
  EXPECT_EQ(a.size(), 64u);
  // Case of scheme and host, user info and fragment leave the digest alone; query, path case and
  // port change it, as the next calls show.
  ASSERT_TRUE(util.UrlDigest("HTTPS://user:pw@H.TEST/file.bin?v=1#part", b));
  EXPECT_EQ(a, b);
  ASSERT_TRUE(util.UrlDigest("https://h.test/file.bin?v=2", b));
  EXPECT_NE(a, b);
  ASSERT_TRUE(util.UrlDigest("https://h.test/File.bin?v=1", b));
  EXPECT_NE(a, b);
  ASSERT_TRUE(util.UrlDigest("https://h.test:8443/file.bin?v=1", b));
  EXPECT_NE(a, b);
  EXPECT_FALSE(util.UrlDigest("not a url", b));
  EXPECT_TRUE(b.empty());
}

TEST(WNetCryptoUtil, GzipAndTextCipherThroughTheInterface) {
  QV_webservice::WNetCryptoUtilImp impl;
  const Vek::IVorlCryptoUtil& util = impl;
  std::string packed, unpacked;
  ASSERT_EQ(util.GzipCompress("body body body", packed), wnetutils::GzipStatus::kOk);
  ASSERT_EQ(util.GzipDecompress(packed, 100, unpacked), wnetutils::GzipStatus::kOk);
  EXPECT_EQ(unpacked, "body body body");
  // The text unpacks to 14 bytes, so a limit of 100 passes and a limit of 3 is refused.
  EXPECT_EQ(util.GzipDecompress(packed, 3, unpacked), wnetutils::GzipStatus::kTooLarge);

  std::string sealed, opened;
  ASSERT_TRUE(util.EncryptText("resume text", "per-install-key", sealed));
  ASSERT_TRUE(util.DecryptText(sealed, "per-install-key", opened));
  EXPECT_EQ(opened, "resume text");
  EXPECT_FALSE(util.DecryptText(sealed, "other", opened));
  // The form with associated data.
  ASSERT_TRUE(util.EncryptText("resume text", "per-install-key", "clear header", sealed));
  ASSERT_TRUE(util.DecryptText(sealed, "per-install-key", "clear header", opened));
  EXPECT_EQ(opened, "resume text");
  // One extra letter in the associated data is enough to make opening fail.
  EXPECT_FALSE(util.DecryptText(sealed, "per-install-key", "clear headers", opened));
}

}  // namespace
