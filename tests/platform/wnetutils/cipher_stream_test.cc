// The platform's AES cipher streams: what an enciphering reader makes, deciphers whole in any split
// (in memory and into a file), and every altered, cut, overlong or wrongly keyed stream is refused.
#include "wnetutils/aes_cipher_streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wnetutils::AesCipherStreamBackend;

// Keeps each test's plain.bin and outputs apart by putting the running test's name in the path.
// current_test_info() is null outside a running test, so call this only from a test body.
std::string Folder() {
  const std::string folder = ::testing::TempDir() + "cipher-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
  ::mkdir(folder.c_str(), 0700);
  return folder;
}

// Repeatable noise: the same size and seed give the same bytes, so a failure can be reproduced.
// The unsigned arithmetic wraps by definition.
std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // Takes the byte from bits 16 to 23, because the low bits of such a generator repeat after
    // very few steps.
    c = static_cast<char>(x >> 16);
  }
  return out;
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Answers null when InitWith refuses (0), so callers check the pointer. The default keys match
// those of Decipherer, which lets a round trip leave them out.
std::unique_ptr<Vek::VekEncFileStream> Encipherer(const std::string& path, Vek::EncryptAlg alg,
                                                  std::string_view key = "key-a", std::string_view second = "key-b") {
  std::unique_ptr<Vek::VekEncFileStream> stream = AesCipherStreamBackend::Instance().NewEncFileStream();
  if (stream->InitWith(alg, key, second, 0x8000, nullptr, path, 0) == 0) return nullptr;
  return stream;
}

// The whole enciphered stream of `plain` (read in 1000-byte calls).
std::string Encipher(const std::string& folder, const std::string& plain, Vek::EncryptAlg alg,
                     std::string_view key = "key-a", std::string_view second = "key-b") {
  const std::string path = folder + "/plain.bin";
  if (!WriteFile(path, plain)) return {};
  std::unique_ptr<Vek::VekEncFileStream> stream = Encipherer(path, alg, key, second);
  if (stream == nullptr) return {};
  std::string out;
  char buffer[1000];
  // 1000 is not a multiple of the 16-byte AES block (62 * 16 + 8), so the second call already
  // starts in the middle of a block.
  for (size_t n; (n = stream->Read(buffer, 1, sizeof(buffer))) > 0;) out.append(buffer, n);
  // Read answers 0 on failure as well as at the end, so the loop alone can't tell a whole stream
  // from a broken one.
  EXPECT_TRUE(stream->IsGood());
  EXPECT_EQ(static_cast<int64_t>(out.size()), stream->TotalSize());
  return out;
}

// A refused InitWith is recorded as a test failure, but the stream is still returned. The empty
// path suits a memory stream; the file stream refuses it.
std::unique_ptr<Vek::VekDecMemStream> Decipherer(Vek::EncryptAlg alg, std::string_view key = "key-a",
                                                 std::string_view second = "key-b") {
  std::unique_ptr<Vek::VekDecMemStream> stream = AesCipherStreamBackend::Instance().NewDecMemStream();
  EXPECT_EQ(stream->InitWith(alg, key, second, 0x8000, nullptr, "", 0), 1);
  return stream;
}

// Deciphers `sealed` in pieces of `piece` bytes; answers the first error code (0 when none).
int Decipher(Vek::IVorlDecFileStream& stream, const std::string& sealed, size_t piece, std::string& plain) {
  // One output string serves all the calls, so the deciphered text has to add up in it across
  // pieces. On an error the caller's `plain` is left as it was.
  Vek::CStringT<char> out;
  for (size_t at = 0; at < sealed.size(); at += piece) {
    const int code = stream.DecryptData(sealed.data() + at, std::min(piece, sealed.size() - at), out);
    if (code != 0) return code;
  }
  plain = out.str();
  return 0;
}

TEST(AesCipherStreams, RoundTripInEveryModeSizeAndSplit) {
  const std::string folder = Folder();
  for (Vek::EncryptAlg alg : {Vek::EncryptAlg_V1, Vek::EncryptAlg_V2}) {
    // The small sizes sit on and around the 16-byte block edge, where padding changes. 100003
    // leaves 3 bytes in its last block and is longer than the largest fixed piece, 4096.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 100003u}) {
      SCOPED_TRACE("mode " + std::to_string(alg) + " size " + std::to_string(size));
      const std::string plain = Bytes(size, static_cast<uint32_t>(size));
      const std::string sealed = Encipher(folder, plain, alg);
      ASSERT_EQ(static_cast<int64_t>(sealed.size()), wnetutils::EncipheredSize(alg, static_cast<int64_t>(size)));
      // Shorter texts are left out: an empty search string is found at 0, and a single byte may
      // well turn up in the cipher text by chance.
      if (size >= 64) {
        EXPECT_EQ(sealed.find(plain.substr(0, 64)), std::string::npos);
      }
      // One call for everything, then pieces that cut the header, the blocks and the closing tag
      // at odd places. With pieces of 1, the stream has to gather each of these byte by byte.
      for (size_t piece : {sealed.size(), size_t{1}, size_t{7}, size_t{4096}}) {
        std::unique_ptr<Vek::VekDecMemStream> stream = Decipherer(alg);
        std::string out;
        ASSERT_EQ(Decipher(*stream, sealed, piece, out), 0) << "piece " << piece;
        EXPECT_TRUE(out == plain) << "piece " << piece;
        EXPECT_TRUE(stream->DecryptData());
      }
    }
  }
  // The terms are header, body and tag. V2 pads, and a text that already fills its last block gets
  // a whole extra one, so 16 bytes become 32; V1 keeps the body at 16.
  EXPECT_EQ(wnetutils::EncipheredSize(Vek::EncryptAlg_V2, 16), 32 + 32 + 32);
  EXPECT_EQ(wnetutils::EncipheredSize(Vek::EncryptAlg_V1, 16), 32 + 16 + 32);
  EXPECT_EQ(wnetutils::EncipheredSize(Vek::EncryptAlg_None, 16), -1);
  EXPECT_EQ(wnetutils::EncipheredSize(Vek::EncryptAlg_V1, -1), -1);
  // Adding the 64 bytes of header and tag to INT64_MAX would overflow, so the answer has to be -1
  // and not a wrapped sum.
  EXPECT_EQ(wnetutils::EncipheredSize(Vek::EncryptAlg_V1, INT64_MAX), -1);
}

TEST(AesCipherStreams, EveryEncipheringDrawsAFreshIv) {
  const std::string folder = Folder();
  const std::string plain = Bytes(5000, 3);
  const std::string first = Encipher(folder, plain, Vek::EncryptAlg_V1);
  const std::string second = Encipher(folder, plain, Vek::EncryptAlg_V1);
  // Equal lengths first, so that the difference checked next lies in the content.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
  for (const std::string& sealed : {first, second}) {
    std::string out;
    ASSERT_EQ(Decipher(*Decipherer(Vek::EncryptAlg_V1), sealed, 999, out), 0);
    EXPECT_TRUE(out == plain);
  }
}

// One way to spoil a good V2 stream or to open it wrongly. `apply` edits a copy of the stream, the
// mode and keys go to the deciphering side, and `code` is the first answer expected from Decipher.
struct Damage {
  const char* name;
  std::function<void(std::string&)> apply;
  Vek::EncryptAlg decipher_alg;
  const char* key_a;
  const char* key_b;
  int64_t announced;  // the enciphered length announced with Reset (0: none, -1: the true one)
  int code;
};

TEST(AesCipherStreams, AlteredCutOverlongOrWronglyKeyedStreamsAreRefused) {
  const std::string folder = Folder();
  const std::string plain = Bytes(40000, 9);
  // The text is 40000 (0x9C40) bytes, padded to 40016, 40080 in all. Flipping byte 15 makes the
  // length 40001, which still pads to 40016, so only the tag shows it. Flipping byte 14 makes it
  // 40256, which needs 40336 bytes and contradicts the announced 40080 as soon as the header is
  // read.
  const Damage cases[] = {
      {"untouched", [](std::string&) {}, Vek::EncryptAlg_V2, "key-a", "key-b", 0, wnetutils::kCipherOk},
      {"magic", [](std::string& s) { s[0] ^= 1; }, Vek::EncryptAlg_V2, "key-a", "key-b", 0, wnetutils::kCipherBadHeader},
      // A length in the same last block only shows in the padding; another length shows at once
      // when the enciphered size was announced.
      {"length in the header", [](std::string& s) { s[15] ^= 1; }, Vek::EncryptAlg_V2, "key-a", "key-b", 0,
       wnetutils::kCipherTagMismatch},
      {"length in the header, size announced", [](std::string& s) { s[14] ^= 1; }, Vek::EncryptAlg_V2, "key-a",
       "key-b", -1, wnetutils::kCipherBadHeader},
      {"iv", [](std::string& s) { s[20] ^= 1; }, Vek::EncryptAlg_V2, "key-a", "key-b", 0, wnetutils::kCipherTagMismatch},
      {"body", [](std::string& s) { s[5000] ^= 1; }, Vek::EncryptAlg_V2, "key-a", "key-b", 0,
       wnetutils::kCipherTagMismatch},
      {"tag", [](std::string& s) { s.back() ^= 1; }, Vek::EncryptAlg_V2, "key-a", "key-b", 0,
       wnetutils::kCipherTagMismatch},
      {"a byte past the end", [](std::string& s) { s.push_back('x'); }, Vek::EncryptAlg_V2, "key-a", "key-b", 0,
       wnetutils::kCipherTooLong},
      {"other first key", [](std::string&) {}, Vek::EncryptAlg_V2, "key-A", "key-b", 0, wnetutils::kCipherTagMismatch},
      {"other second key", [](std::string&) {}, Vek::EncryptAlg_V2, "key-a", "", 0, wnetutils::kCipherTagMismatch},
      {"keys split elsewhere", [](std::string&) {}, Vek::EncryptAlg_V2, "key-ak", "ey-b", 0,
       wnetutils::kCipherTagMismatch},
      {"other mode", [](std::string&) {}, Vek::EncryptAlg_V1, "key-a", "key-b", 0, wnetutils::kCipherBadHeader},
      {"another length announced", [](std::string&) {}, Vek::EncryptAlg_V2, "key-a", "key-b", 1000,
       wnetutils::kCipherBadHeader},
  };
  const std::string sealed = Encipher(folder, plain, Vek::EncryptAlg_V2);
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = sealed;
    c.apply(damaged);
    // The case with the keys split elsewhere joins to the same text, "key-akey-b", as the right
    // pair. It must still fail, so where one key ends and the other begins has to matter.
    std::unique_ptr<Vek::VekDecMemStream> stream = Decipherer(c.decipher_alg, c.key_a, c.key_b);
    // Reset is called only for cases that announce a length. For -1 that is the size of the
    // undamaged stream.
    if (c.announced != 0) stream->Reset(c.announced < 0 ? static_cast<int64_t>(sealed.size()) : c.announced);
    std::string out;
    EXPECT_EQ(Decipher(*stream, damaged, 4096, out), c.code);
    // The call without arguments tells whether the stream arrived whole and passed its check, so
    // it may be true for the untouched case alone.
    EXPECT_EQ(stream->DecryptData(), c.code == wnetutils::kCipherOk);
  }
  // A stream cut short is never complete.
  std::unique_ptr<Vek::VekDecMemStream> cut = Decipherer(Vek::EncryptAlg_V2);
  std::string out;
  // With 40079 of 40080 bytes, nothing received so far is wrong and no call reports an error. A
  // caller therefore has to ask DecryptData() at the end; a row of zero codes is not enough.
  EXPECT_EQ(Decipher(*cut, sealed.substr(0, sealed.size() - 1), 4096, out), 0);
  EXPECT_FALSE(cut->DecryptData());
}

TEST(AesCipherStreams, InitialisationRefusesBadModesKeysAndFiles) {
  const std::string folder = Folder();
  const std::string file = folder + "/plain.bin";
  ASSERT_TRUE(WriteFile(file, "plain"));
  // Opening a fifo to read normally waits for a writer, and there is none here, so the refusal has
  // to come without that wait or the test would hang.
  ASSERT_EQ(::mkfifo((folder + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    Vek::EncryptAlg alg;
    std::string key;
    std::string path;
  };
  const Case cases[] = {
      {"no mode", Vek::EncryptAlg_None, "k", file},
      {"unknown mode", static_cast<Vek::EncryptAlg>(3), "k", file},
      {"empty first key", Vek::EncryptAlg_V1, "", file},
      {"first key too long", Vek::EncryptAlg_V1, std::string(5000, 'k'), file},
      {"missing file", Vek::EncryptAlg_V1, "k", folder + "/missing"},
      {"a folder", Vek::EncryptAlg_V1, "k", folder},
      {"a fifo", Vek::EncryptAlg_V1, "k", folder + "/fifo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AesCipherStreamBackend::Instance().NewEncFileStream()->InitWith(c.alg, c.key, "", 0, nullptr, c.path, 0), 0);
    // In the path cases the mode and key are good, and a memory stream has no use for the path, so
    // it must accept them. The second key is empty throughout, which shows that an empty one is
    // allowed.
    const bool path_case = c.path != file;
    EXPECT_EQ(AesCipherStreamBackend::Instance().NewDecMemStream()->InitWith(c.alg, c.key, "", 0, nullptr, "", 0),
              path_case ? 1 : 0);
  }
  // A deciphering file stream needs a file name.
  EXPECT_EQ(AesCipherStreamBackend::Instance().NewDecFileStream()->InitWith(Vek::EncryptAlg_V1, "k", "", 0, nullptr, "", 0), 0);
}

TEST(AesCipherStreams, SeekingGivesTheSameBytesAgain) {
  const std::string folder = Folder();
  const std::string plain = Bytes(70000, 4);
  const std::string path = folder + "/plain.bin";
  ASSERT_TRUE(WriteFile(path, plain));
  std::unique_ptr<Vek::VekEncFileStream> stream = Encipherer(path, Vek::EncryptAlg_V2);
  ASSERT_NE(stream, nullptr);
  // Positions count enciphered bytes, header and tag included: 70000 bytes of text give 32 + 70016
  // + 32 = 70080.
  const int64_t total = stream->TotalSize();
  std::string whole(static_cast<size_t>(total), '\0');
  ASSERT_EQ(stream->Read(whole.data(), 1, whole.size()), whole.size());
  struct Move {
    int64_t offset;
    int origin;
    int64_t expect_at;  // -1: refused
  };
  // 12345 lands 9 bytes into a block, and -100 from the end starts in the body and runs through
  // the tag. Seeking exactly to the end is allowed and leaves nothing to read; one byte further, a
  // negative position and an unknown origin are refused.
  for (const Move& m : {Move{0, 0, 0}, Move{12345, 0, 12345}, Move{-100, 2, total - 100}, Move{total, 0, total},
                        Move{total + 1, 0, -1}, Move{-1, 0, -1}, Move{5, 7, -1}}) {
    SCOPED_TRACE(std::to_string(m.offset) + "/" + std::to_string(m.origin));
    // Back to the start before each move, so that no case depends on where the last one stopped.
    ASSERT_EQ(stream->Seek(0, 0), 0);
    const int answer = stream->Seek(m.offset, m.origin);
    if (m.expect_at < 0) {
      EXPECT_EQ(answer, 1);
      continue;
    }
    ASSERT_EQ(answer, 0);
    std::string rest(static_cast<size_t>(total - m.expect_at), '\0');
    // Asks for 10 bytes more than are left, so the count shows that Read stops at the end of the
    // stream.
    EXPECT_EQ(stream->Read(rest.data(), 1, rest.size() + 10), rest.size());
    EXPECT_TRUE(rest == whole.substr(static_cast<size_t>(m.expect_at)));
  }
  // Relative to the current position, forward then back.
  ASSERT_EQ(stream->Seek(100, 0), 0);
  ASSERT_EQ(stream->Seek(50, 1), 0);
  char c = 0;
  // 100 from the start plus 50 from there is position 150.
  ASSERT_EQ(stream->Read(&c, 1, 1), 1u);
  EXPECT_EQ(c, whole[150]);
}

TEST(AesCipherStreams, AFileThatShrinksIsNeverSentShort) {
  const std::string folder = Folder();
  const std::string path = folder + "/plain.bin";
  ASSERT_TRUE(WriteFile(path, Bytes(300000, 5)));
  std::unique_ptr<Vek::VekEncFileStream> stream = Encipherer(path, Vek::EncryptAlg_V1);
  ASSERT_NE(stream, nullptr);
  // Cuts the file after the stream was set up on its full 300000 bytes, as when another process
  // rewrites it during an upload.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  std::string buffer(65536, '\0');
  size_t total = 0;
  for (size_t n; (n = stream->Read(buffer.data(), 1, buffer.size())) > 0;) total += n;
  // Read ends with a plain 0 here too, so the missing bytes show only in the count and in IsGood.
  EXPECT_LT(static_cast<int64_t>(total), stream->TotalSize());
  EXPECT_FALSE(stream->IsGood());
}

TEST(AesCipherStreams, TheFileStreamWritesThePlainTextAndStartsAgainOnReset) {
  const std::string folder = Folder();
  const std::string plain = Bytes(50000, 6);
  const std::string sealed = Encipher(folder, plain, Vek::EncryptAlg_V1);
  const std::string out_path = folder + "/out.bin";
  std::unique_ptr<Vek::VekDecFileStream> stream = AesCipherStreamBackend::Instance().NewDecFileStream();
  ASSERT_EQ(stream->InitWith(Vek::EncryptAlg_V1, "key-a", "key-b", 0, nullptr, out_path, 0), 1);
  EXPECT_EQ(::access(out_path.c_str(), F_OK), -1);  // nothing is made before the first write
  ASSERT_TRUE(stream->Reset(0));
  // A first attempt that breaks off partway. The comparison with `plain` further down fails if any
  // of its output survives the Reset.
  ASSERT_EQ(stream->Write(sealed.data(), 20000), 20000u);
  // A new connection: everything starts again from the stream's head.
  ASSERT_TRUE(stream->Reset(0));
  // Reset(0) announces no length, so the total is given after it.
  stream->SetTotalDataSize(static_cast<int64_t>(sealed.size()));
  EXPECT_EQ(stream->TotalDataSize(), static_cast<int64_t>(sealed.size()));
  for (size_t at = 0; at < sealed.size(); at += 7000) {
    const size_t n = std::min<size_t>(7000, sealed.size() - at);
    ASSERT_EQ(stream->Write(sealed.data() + at, n), n);
  }
  EXPECT_TRUE(stream->DecryptData());
  // Close comes before the file is read back, so that output still held by the stream can't be
  // missing from the comparison.
  EXPECT_TRUE(stream->Close());
  EXPECT_TRUE(ReadFile(out_path) == plain);
  struct stat st;
  ASSERT_EQ(::stat(out_path.c_str(), &st), 0);
  // The deciphered text must be readable and writable by its owner alone. The mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An altered byte aborts the transfer (fewer bytes taken) and the stream never counts whole.
  std::string damaged = sealed;
  // The third byte from the end lies in the 32-byte tag, so the whole body is intact and only the
  // final check can fail. Write then answers 0 for the entire call, although nearly all of the
  // data was good.
  damaged[damaged.size() - 3] ^= 1;
  ASSERT_TRUE(stream->Reset(0));
  EXPECT_EQ(stream->Write(damaged.data(), damaged.size()), 0u);
  EXPECT_FALSE(stream->DecryptData());
}

}  // namespace
