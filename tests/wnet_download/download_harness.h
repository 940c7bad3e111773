// What the download tests share: a request client as the host drives it (main loop, heartbeat,
// the client's own file-transfer manager), a callback that records what a download told the host,
// and small helpers (payloads, digests, waiting on the loop).
//
// Every harness gives its process its own data folders (special folder 5, the settings' data
// folder), so test processes never share a file. Main thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/main_loop.h"
#include "http_script.h"
#include "pelm/ref_count.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/cstring.h"
#include "veklib/event_log.h"
#include "wNet/client/url_request_client.h"
#include "wNet/filexfer/download/download_response_entity.h"
#include "wNet/filexfer/download/download_url_parameters.h"
#include "wNet/filexfer/download/repeating_callback.h"
#include "wNet/filexfer/file_transfer_manager_impl.h"
#include "wnetutils/vorl_crypto_util.h"

namespace wnet_download_test {

inline constexpr std::chrono::seconds kWait{30};

// What one callback heard.
class RecordingCallback : public wXfer::RepeatingCallBack {
 public:
  struct Result {
    Vek::CStringT<wchar_t> id;
    int32_t reason = -1;
    int32_t code = -1;
    std::shared_ptr<wXfer::DownloadResponseEntity> response;
  };
  void OnDownloadStarted(const Vek::CStringT<wchar_t>& id) override {
    (void)id;
    ++started;
  }
  void OnDownloadProgress(const Vek::CStringT<wchar_t>& id, int64_t received_size, int64_t total_bytes) override {
    (void)id;
    ++progress_calls;
    last_received = received_size;
    last_total = total_bytes;
  }
  void OnDownloadResult(const Vek::CStringT<wchar_t>& id, int32_t reason, int32_t code) override {
    results.push_back({id, reason, code, response});
    if (on_result) on_result(*this);
  }

  int started = 0;
  int progress_calls = 0;
  int64_t last_received = -1;
  int64_t last_total = -1;
  std::vector<Result> results;
  std::function<void(RecordingCallback&)> on_result;
};

struct DownloadHarness {
  DownloadHarness() {
    platform::settings::Set("paths.special5", data.path() + "/special5");
    platform::settings::Set("paths.data", data.path() + "/data");
    ns_event_log::EventLog::Get()->SetCapturing(true);
    ns_event_log::EventLog::Get()->Clear();
    client = std::make_unique<wNet::UrlRequestClient>();
    loop.SetIdleCallback([this] {
      if (client) client->OnIdle();
    });
    client->NotifyAfterInit();
    manager = client->FileXferClient();
  }
  ~DownloadHarness() {
    if (client) client->NotifyBeforeTerm();
    client.reset();
    ns_event_log::EventLog::Get()->ResetCapturing();
    platform::settings::Set("paths.special5", Json::Value());
    platform::settings::Set("paths.data", Json::Value());
  }
  bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWait) {
    return loop.RunUntil(condition, limit);
  }
  wXfer::FileTransferManagerImpl& impl() { return *static_cast<wXfer::FileTransferManagerImpl*>(manager); }

  // A download of `url` into `path` with a fresh callback; answers DownloadUrl's answer.
  int Download(const std::string& url, const std::string& path, xqv::ref_auto_ptr<RecordingCallback>& callback,
               Vek::CStringT<wchar_t>& id,
               const std::function<void(wXfer::DownloadUrlParameters&)>& adjust = {}) {
    xqv::ref_auto_ptr<wXfer::DownloadUrlParameters> params(
        new wXfer::DownloadUrlParameters(url, Vek::CStringT<wchar_t>(Vek::Utf8ToWide(path))));
    if (adjust) adjust(*params);
    if (callback == nullptr) callback = xqv::ref_auto_ptr<RecordingCallback>(new RecordingCallback());
    return manager->DownloadUrl(params, xqv::ref_auto_ptr<wXfer::RepeatingCallBack>(callback.get()), id);
  }

  wnet_test::TestFolder data{"data"};
  QV_webservice::WNetCryptoUtilImp crypto;
  host::MainLoop loop;
  std::unique_ptr<wNet::UrlRequestClient> client;
  wXfer::IFileXferClient* manager = nullptr;
};

// A resource served with Range and If-Range as a careful server does: "bytes=N-" gives a 206 with
// Content-Range from N (416 past the end), an If-Range other than the ETag or Last-Modified gives
// the whole resource (200).
struct ServedResource {
  std::string body;
  std::string etag = "\"v1\"";
  std::string last_modified = "Tue, 01 Oct 2024 10:00:00 GMT";
};
// The first byte of a "Range: bytes=N-" header; -1 when the request has none (or another form).
int64_t RangeStart(const wnet_test::RecordedRequest& request);
wnet_test::ScriptedResponse ServeRange(const wnet_test::RecordedRequest& request, const ServedResource& resource);

// Deterministic bytes of a given size (not all alike, so a splice or shift shows).
std::string Payload(size_t size, uint32_t seed = 1);
// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);
// The event-log entry types of downloads (80..91), in the order written.
std::vector<int32_t> DownloadEventTypes();
// Each of the entries 80 to 91 once, in the order one download writes them: requested, request
// and response started, item started, then the file's initialisation and the request's end (with
// its downloader's destruction), which race each other on a quick download, then data complete,
// final rename, file released, completed and the final state.
void ExpectEventsInCausalOrder(const std::vector<int32_t>& types);
// Whether a file exists.
bool FileExists(const std::string& path);

}  // namespace wnet_download_test
