#include "wnetutils/text_cipher.h"
#include "wnetutils/text_encoding.h"

#include "settings/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

class TextCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::settings::ClearOverrides();
    folder_ = ::testing::TempDir() + "wnetutils-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::mkdir(folder_.c_str(), 0700);
    ::unlink((folder_ + "/text_cipher.key").c_str());
    platform::settings::Set("paths.wnetutils", Json::Value(folder_));
  }
  void TearDown() override { platform::settings::ClearOverrides(); }
  std::string folder_;
};

TEST_F(TextCipher, RoundTripsTextsOfEverySize) {
  for (const std::string& text : {std::string(), std::string("p"), std::string("user:pass@proxy:8080;"),
                                  std::string(100000, 'x'), std::string("\0\x01\xff", 3)}) {
    std::string sealed;
    ASSERT_TRUE(wnetutils::EncryptText(text, "install-key", sealed));
    std::string opened;
    ASSERT_TRUE(wnetutils::DecryptText(sealed, "install-key", opened));
    EXPECT_EQ(opened, text);
  }
}

TEST_F(TextCipher, EqualTextsGiveDifferentCiphertexts) {
  std::string a, b;
  ASSERT_TRUE(wnetutils::EncryptText("same", "k", a));
  ASSERT_TRUE(wnetutils::EncryptText("same", "k", b));
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("same"), std::string::npos);
}

TEST_F(TextCipher, WrongKeyOrAnyChangedByteIsRefused) {
  std::string sealed;
  ASSERT_TRUE(wnetutils::EncryptText("secret text", "right", sealed));
  std::string out = "stale";
  EXPECT_FALSE(wnetutils::DecryptText(sealed, "wrong", out));
  EXPECT_TRUE(out.empty());

  std::string raw;
  ASSERT_TRUE(wnetutils::Base64Decode(sealed, raw));
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string changed = raw;
    changed[i] = static_cast<char>(changed[i] ^ 0x40);
    EXPECT_FALSE(wnetutils::DecryptText(wnetutils::Base64Encode(changed), "right", out)) << "byte " << i;
  }
  EXPECT_FALSE(wnetutils::DecryptText(wnetutils::Base64Encode(raw.substr(0, raw.size() - 1)), "right", out));
  EXPECT_FALSE(wnetutils::DecryptText("not base64!", "right", out));
  EXPECT_FALSE(wnetutils::DecryptText("", "right", out));
}

TEST_F(TextCipher, EmptyKeyIsRefused) {
  std::string out;
  EXPECT_FALSE(wnetutils::EncryptText("x", "", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(wnetutils::EncryptText("x", "k", out));
  std::string plain;
  EXPECT_FALSE(wnetutils::DecryptText(out, "", plain));
}

TEST_F(TextCipher, AssociatedDataIsBoundToTheText) {
  const std::string header = std::string("CMT3\x01\x02") + " header and records";
  std::string sealed;
  ASSERT_TRUE(wnetutils::EncryptText("resume text", "install-key", header, sealed));
  EXPECT_EQ(sealed.size(), wnetutils::EncryptedTextLength(11));
  EXPECT_EQ(sealed.find("header"), std::string::npos);  // authenticated, not carried
  std::string out;
  ASSERT_TRUE(wnetutils::DecryptText(sealed, "install-key", header, out));
  EXPECT_EQ(out, "resume text");
  // Any other associated data, none at all, or another key: refused, nothing given out.
  for (const std::string& other : {header.substr(0, header.size() - 1), header + "x", std::string()}) {
    EXPECT_FALSE(wnetutils::DecryptText(sealed, "install-key", other, out));
    EXPECT_TRUE(out.empty());
  }
  std::string flipped = header;
  flipped[5] ^= 0x01;
  EXPECT_FALSE(wnetutils::DecryptText(sealed, "install-key", flipped, out));
  EXPECT_FALSE(wnetutils::DecryptText(sealed, "install-key", out));
  EXPECT_FALSE(wnetutils::DecryptText(sealed, "another-key", header, out));
  // No associated data is the same as empty associated data.
  ASSERT_TRUE(wnetutils::EncryptText("plain", "install-key", sealed));
  ASSERT_TRUE(wnetutils::DecryptText(sealed, "install-key", std::string_view(), out));
  EXPECT_EQ(out, "plain");
  for (size_t n : {0u, 1u, 2u, 3u, 100u}) {
    ASSERT_TRUE(wnetutils::EncryptText(std::string(n, 'p'), "k", "a", sealed));
    EXPECT_EQ(sealed.size(), wnetutils::EncryptedTextLength(n));
  }
}

TEST_F(TextCipher, LocalKeyIsCreatedPrivateAndReused) {
  std::string sealed;
  ASSERT_TRUE(wnetutils::EncryptTextWithLocalKey("proxy credentials", sealed));
  std::string path = wnetutils::LocalKeyPath();
  EXPECT_EQ(path, folder_ + "/text_cipher.key");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  std::string opened;
  ASSERT_TRUE(wnetutils::DecryptTextWithLocalKey(sealed, opened));
  EXPECT_EQ(opened, "proxy credentials");

  // A new installation (another key file) cannot read it.
  ::unlink(path.c_str());
  EXPECT_FALSE(wnetutils::DecryptTextWithLocalKey(sealed, opened));
}

TEST_F(TextCipher, LocalKeyFileReadableByOthersIsRefused) {
  std::string sealed;
  ASSERT_TRUE(wnetutils::EncryptTextWithLocalKey("x", sealed));
  ASSERT_EQ(::chmod(wnetutils::LocalKeyPath().c_str(), 0644), 0);
  std::string out;
  EXPECT_FALSE(wnetutils::DecryptTextWithLocalKey(sealed, out));
  EXPECT_FALSE(wnetutils::EncryptTextWithLocalKey("y", out));
}

TEST_F(TextCipher, LocalKeyFileOfWrongSizeIsRefused) {
  { std::ofstream(wnetutils::LocalKeyPath()) << "short"; }
  ::chmod(wnetutils::LocalKeyPath().c_str(), 0600);
  std::string out;
  EXPECT_FALSE(wnetutils::EncryptTextWithLocalKey("y", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
