// Simple uploads as a host makes them: libwNet.so loaded with dlopen, IFileXferClient::UploadUrl
// from the module's face, the host's main loop and heartbeat; the upload service (node) and nginx
// keeping form bodies, plain and TLS. Per size and server: the stored "source" part is the file
// byte for byte, the form fields, content type, meta header and extra headers arrive, the host's
// request delegate sees the request, and the host hears acceptance, progress and one completion
// carrying the server's answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/idle_handler.h"
#include "host/main_loop.h"
#include "module_host.h"
#include "nginx_server.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "test_pki.h"
#include "upload_host_records.h"
#include "upload_service.h"
#include "upload_bytes.h"
#include "wNet/client/client_faces.h"
#include "wNet/filexfer/file_xfer_client.h"
#include "wNet/filexfer/host_request_delegate.h"

namespace wnet_upload_test {
namespace {

using wnet_test::NginxServer;
using wnet_test::TestPki;
using wnet_test::UploadService;

// The nginx rows need this module to answer with the name of the kept body file, and they are
// skipped where it is not installed.
constexpr char kEchoModule[] = "/usr/lib/nginx/modules/ngx_http_echo_module.so";

// The host's delegate: counts what the library hands it.
class CountingDelegate : public wXfer::IHostRequestDelegate {
 public:
  bool ConfigureRequest(QV_webservice::httprequest::IHttpRequest*, const wXfer::DownloadRequestContext&) override {
    return true;
  }
  // Keeps the last values as well as the count, so the test can show that host_request and
  // delegate_value arrive here unchanged, as 9 and 42.
  void ConfigureUploadRequest(QV_webservice::httprequest::IHttpRequest*, const wXfer::HostRequestContext& options,
                              int32_t value) override {
    ++configured;
    last_option = options.host_request;
    last_value = value;
  }
  void MarkHostRequest(QV_webservice::httprequest::IHttpRequest*) override { ++marked; }
  int configured = 0;
  int marked = 0;
  int64_t last_option = 0;
  int32_t last_value = 0;
};

// Chooses how the result is checked: the service reports the form already parsed, while nginx
// keeps the raw body, which the test takes apart itself.
enum class Server { kService, kNginx };

// The name becomes the last part of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct SizeRow {
  const char* name;
  Server server;
  bool tls;
  size_t size;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SizeRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const SizeRow& row, std::ostream* out) { *out << row.name; }

// The sizes sit on edges: 32767, 32768 and 32769 lie around 32 KiB, and 262145 is 256 KiB plus
// one. One byte is the smallest file that is not refused as empty, and 64 << 20 is 67108864 bytes.
const SizeRow kRows[] = {
    {"service_one_byte", Server::kService, false, 1},
    {"service_chunk_less_one", Server::kService, false, 32767},
    {"service_chunk_tls", Server::kService, true, 32768},
    {"service_chunk_plus_one", Server::kService, false, 32769},
    {"service_stream_plus_one_tls", Server::kService, true, 262145},
    {"service_five_mib", Server::kService, false, 5 << 20},
    {"service_sixty_four_mib_tls", Server::kService, true, 64 << 20},
    {"nginx_one_byte_tls", Server::kNginx, true, 1},
    {"nginx_chunk_plus_one", Server::kNginx, false, 32769},
    {"nginx_sixty_four_mib", Server::kNginx, false, 64 << 20},
};

// Loads and ends the module anew for each row. The settings must be in place before Load and Init,
// and the heartbeat must be connected before the after-init notice.
class UploadModule : public ::testing::TestWithParam<SizeRow> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    platform::settings::Set("paths.log", folder_.File("log"));
    platform::settings::Set("paths.special5", folder_.File("special5"));
    platform::settings::Set("paths.data", folder_.File("data"));
    ASSERT_TRUE(host_.Load(WNET_LIBRARY_FILE)) << host_.error();
    ASSERT_TRUE(host_.Init()) << host_.error();
    auto* idle = host_.FaceAs<Vek::IQVIdleHandler>("vorlus.class.CLASS_ID_IQVIdleHandler");
    ASSERT_NE(idle, nullptr);
    // The lambda keeps a bare pointer into the module, which is why TearDown takes the callback
    // away before the module ends.
    loop_.SetIdleCallback([idle] { idle->OnIdle(); });
    EXPECT_EQ(host_.Notify(host::ModuleHost::kNotifyAfterInit), 0);
    xfer_ = host_.FaceAs<wXfer::IFileXferClient>("vorlus.class.IFileXferClient");
    internal_ = host_.FaceAs<wNet::IUrlRequestClientInternal>("vorlus.class.Internal.IWNetAPI");
    ASSERT_NE(xfer_, nullptr);
    ASSERT_NE(internal_, nullptr);
  }
  // Also runs after a failed or skipped SetUp, hence the null check. The delegate was a local of
  // the test body and no longer exists, so the hook is cleared before anything else.
  void TearDown() override {
    if (internal_ != nullptr) internal_->SetDownloadResponseHook(nullptr);
    loop_.SetIdleCallback({});
    (void)host_.Term();
    // Settings belong to the process, so they would reach the next row. The CA file is reset too,
    // although only the TLS rows set it.
    for (const char* key : {"paths.log", "paths.special5", "paths.data", "tls.ca_file"}) {
      platform::settings::Set(key, Json::Value());
    }
  }

  wnet_test::TestFolder folder_{"upload-module"};
  host::MainLoop loop_;
  host::ModuleHost host_;
  wXfer::IFileXferClient* xfer_ = nullptr;
  wNet::IUrlRequestClientInternal* internal_ = nullptr;
};

TEST_P(UploadModule, TheHostHearsOneCompletionAndTheServerKeepsTheFileByteForByte) {
  const SizeRow& row = GetParam();
  std::unique_ptr<TestPki> pki;
  wnet_test::ServerTlsFiles files;
  if (row.tls) {
    // Made before either server, because both take their certificate files from it. The CA bundle
    // goes into the settings so that the client accepts the test's own certificate.
    pki = std::make_unique<TestPki>(folder_.File("pki"));
    platform::settings::Set("tls.ca_file", pki->ca_bundle_file());
    files = pki->leaf().ForServer();
  }
  std::unique_ptr<UploadService> service;
  std::unique_ptr<NginxServer> nginx;
  std::string url;
  if (row.server == Server::kService) {
    if (!wnet_test::UploadServiceAvailable()) GTEST_SKIP() << "node or busboy is not installed";
    service = std::make_unique<UploadService>(folder_.File("service"), row.tls ? &files : nullptr,
                                              row.tls ? pki->ca_bundle_file() : std::string());
    ASSERT_TRUE(service->ok()) << service->log();
    url = service->Url("/vorlfile/upload?channel=3");
  } else {
    if (!NginxServer::Available() || !std::filesystem::exists(kEchoModule)) GTEST_SKIP() << "nginx or its echo module is missing";
    NginxServer::Options options;
    options.main_directives = std::string("load_module ") + kEchoModule + ";";
    // 0 turns nginx's limit on body size off. The default of 1 MiB would refuse the 64 MiB row
    // with status 413.
    options.http_directives = "  client_max_body_size 0;\n";
    // nginx keeps the body in a file after the request has ended, and the answer is the path of
    // that file. The body has to be read explicitly before the path is known.
    options.server_directives =
        "    location /form { client_body_in_file_only on; echo_read_request_body; echo $request_body_file; }\n";
    if (row.tls) {
      options.tls = true;
      options.tls_files = files;
    }
    nginx = std::make_unique<NginxServer>(folder_.File("nginx"), options);
    ASSERT_TRUE(nginx->Start()) << nginx->ErrorLog();
    url = nginx->Url("/form");
  }
  CountingDelegate delegate;
  // In spite of its name the hook is used for uploads too: both counters checked below are raised
  // through it.
  internal_->SetDownloadResponseHook(&delegate);

  // The size is also the seed, so each row sends content of its own.
  const std::string bytes = PatternBytes(row.size, static_cast<uint32_t>(row.size));
  // The space in the name checks that the file name is quoted properly in the part's header.
  ASSERT_TRUE(folder_.WriteFile("holiday photo.png", bytes));
  auto params = FileUploadParams(url, folder_.File("holiday photo.png"), L"host-upload");
  params->content_type = "image/png";
  // The quotation marks in the second value must reach the server unchanged.
  params->form_fields = {{"album", "summer"}, {"note", "a \"quoted\" value"}};
  // The owner's id and type travel as JSON in the vorl-file-meta header; delegate_value goes to
  // the host's delegate.
  params->service_context.owner_id = "owner-7";
  params->service_context.owner_type = "team";
  params->service_context.delegate_value = 42;
  params->extra_headers = {{"X-Trace", "t-1"}};
  params->keep_response_headers = true;
  params->host_request_flag = true;
  wXfer::HostRequestContext options;
  options.host_request = 9;
  params->host_request_options = options;
  xqv::ref_auto_ptr<RecordingUploadCallback> callback(new RecordingUploadCallback());
  Vek::CStringT<wchar_t> id;
  ASSERT_EQ(xfer_->UploadUrl(params, xqv::ref_auto_ptr<wXfer::UploadCallback>(callback.get()), id), 1);
  EXPECT_EQ(id, Vek::CStringT<wchar_t>(L"host-upload"));
  ASSERT_TRUE(loop_.RunUntil([&] { return !callback->ends.empty(); }, std::chrono::seconds(120)));
  // A little more time, so that a second completion would be recorded before the ends are counted.
  loop_.RunFor(std::chrono::milliseconds(50));

  // What the host heard.
  ASSERT_EQ(callback->ends.size(), 1u);
  EXPECT_EQ(callback->events.front(), "accepted");
  // One "progress" entry is expected at every size, from one byte to 64 MiB, and it must lie
  // between acceptance and completion.
  EXPECT_EQ(callback->events, (std::vector<std::string>{"accepted", "progress", "complete"}));
  // Progress counts the bytes of the file alone. The form fields and part headers, which are sent
  // as well, are not in either number.
  EXPECT_EQ(callback->last_sent, static_cast<int64_t>(row.size));
  EXPECT_EQ(callback->last_total, static_cast<int64_t>(row.size));
  const auto& end = callback->ends[0];
  EXPECT_EQ(end.id, Vek::CStringT<wchar_t>(L"host-upload"));
  EXPECT_EQ(end.error, 0);
  EXPECT_EQ(end.detail, 0);
  ASSERT_NE(end.response, nullptr);
  EXPECT_EQ(end.response->success, 1);
  EXPECT_EQ(end.response->http_status, 200);
  EXPECT_EQ(end.response->bytes_uploaded, static_cast<int64_t>(row.size));
  ASSERT_NE(end.response->body, nullptr);
  ASSERT_NE(end.response->header_lines, nullptr);
  EXPECT_FALSE(end.response->header_lines->empty());
  EXPECT_EQ(delegate.configured, 1);
  EXPECT_EQ(delegate.marked, 1);
  EXPECT_EQ(delegate.last_option, 9);
  EXPECT_EQ(delegate.last_value, 42);

  // What the server kept.
  if (service != nullptr) {
    EXPECT_NE(end.response->body->find(Sha256Hex(bytes)), std::string::npos);  // the service's answer
    const Json::Value requests = service->Requests("simple");
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value& request = requests[0];
    EXPECT_EQ(request["url"].asString(), "/vorlfile/upload?channel=3");
    EXPECT_EQ(request["fields"]["album"].asString(), "summer");
    EXPECT_EQ(request["fields"]["note"].asString(), "a \"quoted\" value");
    // Compared as text, so the order of the keys and the lack of spaces are part of what is
    // checked.
    EXPECT_EQ(request["headers"]["vorl-file-meta"].asString(), "{\"ownerId\":\"owner-7\",\"ownerType\":\"team\"}");
    EXPECT_EQ(request["headers"]["x-trace"].asString(), "t-1");
    ASSERT_EQ(request["files"].size(), 1u);
    EXPECT_EQ(request["files"][0]["name"].asString(), "source");
    EXPECT_EQ(request["files"][0]["filename"].asString(), "holiday photo.png");
    EXPECT_EQ(request["files"][0]["contentType"].asString(), "image/png");
    EXPECT_EQ(request["files"][0]["sha256"].asString(), Sha256Hex(bytes));
  } else {
    // The echo directive ends its output with a newline, which must go before the text can be used
    // as a path.
    std::string kept = *end.response->body;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
    const std::string form = wnet_test::ReadWholeFile(kept);
    std::string source;
    std::string head;
    ASSERT_TRUE(FormPart(form, "source", source, &head));
    // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both strings on failure,
    // up to 64 MiB each.
    EXPECT_TRUE(source == bytes) << "the kept source part differs (" << source.size() << " bytes)";
    EXPECT_NE(head.find("filename=\"holiday photo.png\""), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: image/png"), std::string::npos) << head;
    std::string album;
    ASSERT_TRUE(FormPart(form, "album", album));
    EXPECT_EQ(album, "summer");
    // The fields go before the file part.
    EXPECT_LT(form.find("name=\"album\""), form.find("name=\"source\""));
  }
}

// The generator puts the row's name in place of an index, so a single row can be picked with a
// test filter.
INSTANTIATE_TEST_SUITE_P(Rows, UploadModule, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wnet_upload_test
