// What the upload tests of the file-transfer manager share: a request client as the host drives it
// (main loop, heartbeat, the client's own file-transfer manager) in folders of the test's own.
//
// Main thread only (the callback is called on "main.thread.runner", which the loop runs).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/main_loop.h"
#include "pelm/ref_count.h"
#include "settings/settings.h"
#include "test_folder.h"
#include "veklib/cstring.h"
#include "veklib/utf8.h"
#include "wNet/client/url_request_client.h"
#include "wNet/filexfer/file_transfer_manager_impl.h"
#include "wNet/filexfer/upload/upload_item.h"
#include "wNet/filexfer/upload/upload_response_entity.h"
#include "wNet/filexfer/upload/upload_url_parameters.h"
#include "wnetutils/vorl_crypto_util.h"
#include "upload_host_records.h"

namespace wnet_upload_test {

struct UploadManagerHarness {
  // `root` (when given) holds the data folders instead of a folder of the harness's own, so a
  // harness made later on the same root finds what this one left (as a restarted module does).
  explicit UploadManagerHarness(const std::string& root = {}) {
    const std::string folders = root.empty() ? data.path() : root;
    platform::settings::Set("paths.special5", folders + "/special5");
    platform::settings::Set("paths.data", folders + "/data");
    client = std::make_unique<wNet::UrlRequestClient>();
    loop.SetIdleCallback([this] {
      if (client) client->OnIdle();
    });
    client->NotifyAfterInit();
    manager = client->FileXferClient();
  }
  ~UploadManagerHarness() {
    if (client) client->NotifyBeforeTerm();
    client.reset();
    platform::settings::Set("paths.special5", Json::Value());
    platform::settings::Set("paths.data", Json::Value());
  }
  bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return loop.RunUntil(condition, limit);
  }
  wXfer::FileTransferManagerImpl& impl() { return *static_cast<wXfer::FileTransferManagerImpl*>(manager); }
  // Starts the manager's lazy initialisation (as a first request would) and waits for readiness,
  // the upload resume cache's first load included (uploads wait for it).
  bool Ready() {
    impl().in_progress().InitializeOnce(true);
    return RunUntil([&] { return manager->IsReady() && impl().in_progress().UploadsReady(); });
  }

  static xqv::ref_auto_ptr<wXfer::UploadUrlParameters> Params(const std::string& url, const std::string& path,
                                                               const wchar_t* id = L"up-1") {
    return FileUploadParams(url, path, id);
  }
  // UploadUrl with a fresh callback (made when `callback` is null); answers UploadUrl's answer.
  int Upload(const xqv::ref_auto_ptr<wXfer::UploadUrlParameters>& params,
             xqv::ref_auto_ptr<RecordingUploadCallback>& callback) {
    if (callback == nullptr) callback = xqv::ref_auto_ptr<RecordingUploadCallback>(new RecordingUploadCallback());
    Vek::CStringT<wchar_t> id;
    return manager->UploadUrl(params, xqv::ref_auto_ptr<wXfer::UploadCallback>(callback.get()), id);
  }

  wnet_test::TestFolder data{"data"};
  QV_webservice::WNetCryptoUtilImp crypto;
  host::MainLoop loop;
  std::unique_ptr<wNet::UrlRequestClient> client;
  wXfer::IFileXferClient* manager = nullptr;
};

}  // namespace wnet_upload_test
