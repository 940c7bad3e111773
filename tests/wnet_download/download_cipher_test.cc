// Enciphered downloads through the platform's cipher streams: a file enciphered by the test through
// the backend and served by nginx arrives as its plain text in both modes, into a file and through
// a stream hook (mode 2 with an empty key B deciphers with the default-key setting); a stream the
// backend refuses ends with MAKE_DEC_FILE_STREAM_FAILED; the wrong keys leave nothing behind and
// never reach the hook's final call; an interrupted enciphered download starts over from byte 0 and
// ends byte-exact.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "download_harness.h"
#include "loopback_http_server.h"
#include "nginx_server.h"
#include "server_process.h"
#include "settings/settings.h"
#include "wNet/filexfer/download/download_file_impl.h"
#include "wNet/module/net_module_client.h"
#include "wNet/request/helpers/cipher_stream_factory.h"
#include "wnetutils/aes_cipher_streams.h"

namespace wnet_download_test {
namespace {

using wnet_test::NginxServer;

// Installs the platform's cipher streams for one test.
struct CipherBackend {
  CipherBackend() { QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(&wnetutils::AesCipherStreamBackend::Instance()); }
  ~CipherBackend() {
    QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(nullptr);
    platform::settings::Set(wXfer::kDefaultDecryptionKeySetting, Json::Value());
  }
};

// `plain` enciphered through the backend, as a sender would (the plain text goes through a file).
std::string Encipher(const std::string& folder, const std::string& plain, Vek::EncryptAlg alg, const std::string& key_a,
                     const std::string& key_b) {
  const std::string path = folder + "/plain-to-send";
  if (!wnet_test::WriteWholeFile(path, plain)) return {};
  Vek::IVorlEncFileStream* stream =
      QV_webservice::CVorlEncDecFileStreamFactory::MakeEncFileStream(nullptr, path, key_a, key_b, 0x8000, alg);
  if (stream == nullptr) return {};
  std::string sealed;
  char buffer[65536];
  for (size_t n; (n = stream->Read(buffer, 1, sizeof(buffer))) > 0;) sealed.append(buffer, n);
  QV_webservice::CVorlEncDecFileStreamFactory::FreeEncFileStream(stream);
  return sealed;
}

std::function<void(wXfer::DownloadUrlParameters&)> Keys(Vek::EncryptAlg alg, const char* key_a, const char* key_b) {
  return [=](wXfer::DownloadUrlParameters& p) {
    p.encrypt_options.alg = alg;
    p.encrypt_options.key_a = key_a;
    p.encrypt_options.key_b = key_b;
  };
}

// What a stream hook was handed (called on the file runner).
struct HookBytes {
  void Take(const char* data, uint32_t length, int32_t end) {
    std::lock_guard<std::mutex> guard(lock);
    if (data != nullptr) bytes.append(data, length);
    ends += end;
  }
  std::mutex lock;
  std::string bytes;
  int ends = 0;  // final calls
};

struct CipherCase {
  const char* name;
  bool to_hook;               // stream mode: the bytes go to a stream hook, not to a file
  Vek::EncryptAlg alg;
  const char* key_b;          // of the download
  const char* setting;        // the default-key setting, or null
  const char* sent_with_b;    // key B the sender enciphered with
  Vek::EncryptAlg sent_alg;   // the sender's mode
  const char* sent_key_a;
  int32_t reason;             // of the result
};

TEST(DownloadCipher, EncipheredFilesFromNginxArriveAsTheirPlainTextOrNotAtAll) {
  WNET_SKIP_UNLESS_BINARY(NginxServer::kBinary);
  CipherBackend backend;
  wnet_test::TestFolder folder("nginx");
  NginxServer nginx(folder.path());
  const std::string plain = Payload(1024 * 1024 + 13, 41);
  const CipherCase cases[] = {
      {"mode_1", false, Vek::EncryptAlg_V1, "kb", nullptr, "kb", Vek::EncryptAlg_V1, "ka", 0},
      {"mode_2", false, Vek::EncryptAlg_V2, "kb", nullptr, "kb", Vek::EncryptAlg_V2, "ka", 0},
      {"mode_2_default_key", false, Vek::EncryptAlg_V2, "", nullptr, wXfer::kDefaultDecryptionKey, Vek::EncryptAlg_V2,
       "ka", 0},
      {"mode_2_key_from_setting", false, Vek::EncryptAlg_V2, "", "set-by-host", "set-by-host", Vek::EncryptAlg_V2,
       "ka", 0},
      {"wrong_key", false, Vek::EncryptAlg_V1, "kb", nullptr, "kb", Vek::EncryptAlg_V1, "other",
       wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT},
      {"other_mode", false, Vek::EncryptAlg_V1, "kb", nullptr, "kb", Vek::EncryptAlg_V2, "ka",
       wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT},
      {"stream_mode_1", true, Vek::EncryptAlg_V1, "kb", nullptr, "kb", Vek::EncryptAlg_V1, "ka", 0},
      {"stream_mode_2_default_key", true, Vek::EncryptAlg_V2, "", nullptr, wXfer::kDefaultDecryptionKey,
       Vek::EncryptAlg_V2, "ka", 0},
      {"stream_wrong_key", true, Vek::EncryptAlg_V2, "kb", nullptr, "kb", Vek::EncryptAlg_V2, "other",
       wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT},
      {"stream_other_mode", true, Vek::EncryptAlg_V2, "kb", nullptr, "kb", Vek::EncryptAlg_V1, "ka",
       wXfer::DOWNLOAD_INTERRUPT_REASON_SERVER_BAD_CONTENT},
  };
  for (const CipherCase& c : cases) {
    ASSERT_TRUE(nginx.WriteFile(std::string("files/") + c.name, Encipher(folder.path(), plain, c.sent_alg, c.sent_key_a, c.sent_with_b)));
  }
  ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
  DownloadHarness h;
  for (const CipherCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::settings::Set(wXfer::kDefaultDecryptionKeySetting, c.setting != nullptr ? Json::Value(c.setting) : Json::Value());
    const std::string target = h.data.File(std::string(c.name) + ".bin");
    xqv::ref_auto_ptr<RecordingCallback> callback;
    Vek::CStringT<wchar_t> id;
    // The hook may be called until the engine lets the download go: it outlives the case.
    auto hook = std::make_shared<HookBytes>();
    const auto keys = Keys(c.alg, "ka", c.key_b);
    ASSERT_EQ(h.Download(nginx.Url(std::string("/files/") + c.name), target, callback, id,
                         [&](wXfer::DownloadUrlParameters& p) {
                           keys(p);
                           if (!c.to_hook) return;
                           p.save_info()->stream_hook = [hook](const char* data, uint32_t length, int64_t, int32_t end) {
                             hook->Take(data, length, end);
                           };
                         }),
              1);
    ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
    EXPECT_EQ(callback->results[0].reason, c.reason);
    if (c.to_hook) {
      std::lock_guard<std::mutex> guard(hook->lock);
      // Plain text, then one final call; refused bytes never end with the final call.
      EXPECT_EQ(hook->ends, c.reason == 0 ? 1 : 0);
      if (c.reason == 0) {
        EXPECT_EQ(Sha256Hex(hook->bytes), Sha256Hex(plain));
      }
      EXPECT_FALSE(FileExists(target));
      EXPECT_FALSE(FileExists(target + ".crdownload"));
    } else if (c.reason == 0) {
      EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(plain));
    } else {
      EXPECT_FALSE(FileExists(target));
      ASSERT_TRUE(h.RunUntil([&] { return !FileExists(target + ".crdownload"); }));  // nothing deciphered is kept
    }
  }

  // A stream the backend refuses (no key A): the download cannot start.
  xqv::ref_auto_ptr<RecordingCallback> refused;
  Vek::CStringT<wchar_t> id;
  const std::string target = h.data.File("refused.bin");
  ASSERT_EQ(h.Download(nginx.Url("/files/mode_1"), target, refused, id, Keys(Vek::EncryptAlg_V1, "", "kb")), 1);
  ASSERT_TRUE(h.RunUntil([&] { return !refused->results.empty(); }));
  EXPECT_EQ(refused->results[0].reason, wXfer::DOWNLOAD_INTERRUPT_REASON_MAKE_DEC_FILE_STREAM_FAILED);
  EXPECT_FALSE(FileExists(target));
}

TEST(DownloadCipher, TheModuleInstallsThePlatformsCipherStreamsAtStart) {
  QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(nullptr);
  {
    host::MainLoop loop;
    CNetModuleClient module;
    ASSERT_TRUE(QV_webservice::CVorlEncDecFileStreamFactory::IsAvailable());
    Vek::IVorlDecFileStream* stream =
        QV_webservice::CVorlEncDecFileStreamFactory::MakeDecMemStream(nullptr, "key-a", "", 0x8000, Vek::EncryptAlg_V1);
    ASSERT_NE(stream, nullptr);
    Vek::CStringT<char> out;
    EXPECT_EQ(stream->DecryptData("not a cipher stream at all, longer than its head", 48, out), wnetutils::kCipherBadHeader);
    QV_webservice::CVorlEncDecFileStreamFactory::FreeDecFileStream(stream);
  }
  QV_webservice::CVorlEncDecFileStreamFactory::SetBackend(nullptr);
}

// The server cuts the first answer; the download resumes by itself, and being enciphered it asks
// for the whole file again (a range would splice enciphered bytes onto plain text).
TEST(DownloadCipher, AnInterruptedEncipheredDownloadStartsOverAndEndsByteExact) {
  CipherBackend backend;
  wnet_test::TestFolder folder("sender");
  const std::string plain = Payload(700 * 1024 + 3, 42);
  const ServedResource resource{Encipher(folder.path(), plain, Vek::EncryptAlg_V2, "ka", "kb")};
  ASSERT_FALSE(resource.body.empty());
  wnet_test::LoopbackHttpServer server;
  std::atomic<int> answered{0};
  server.SetHandler("/sealed", [&](const wnet_test::RecordedRequest& request) {
    wnet_test::ScriptedResponse response = ServeRange(request, resource);
    if (answered++ == 0) response.DropAfter(300 * 1024);
    return response;
  });
  DownloadHarness h;
  const std::string target = h.data.File("sealed.bin");
  xqv::ref_auto_ptr<RecordingCallback> callback;
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(h.Download(server.Url("/sealed"), target, callback, id, Keys(Vek::EncryptAlg_V2, "ka", "kb")), 1);
  ASSERT_TRUE(h.RunUntil([&] { return !callback->results.empty(); }));
  EXPECT_EQ(callback->results[0].reason, 0);
  EXPECT_EQ(Sha256Hex(wnet_test::ReadWholeFile(target)), Sha256Hex(plain));
  const std::vector<wnet_test::RecordedRequest> requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  for (const wnet_test::RecordedRequest& request : requests) EXPECT_LE(RangeStart(request), 0) << request.Header("Range");
}

}  // namespace
}  // namespace wnet_download_test
