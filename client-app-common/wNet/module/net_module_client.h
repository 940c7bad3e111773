// `CNetModuleClient`: the module object the host gets from InitModule. It is the request client
// plus the host's module face: it takes the host's notifications by id, hands out the library's
// faces by class id, and brackets the library's process-wide state (logging, the PAC runner
// service). libcurl's global state is started by InitModule before the object exists and ended by
// TermModule after it is gone, so no libcurl user outlives it.
//
// Threads: construct, notify, ask and destroy on the host's main thread (the thread that called
// InitModule); that thread is the client's main thread.
#pragma once

#include "host/host_message.h"
#include "host/module_registry.h"
#include "wNet/client/url_request_client.h"
#include "wNet/wnet_module.h"
#include "wnetutils/vorl_crypto_util.h"

class CNetModuleClient final : public Vek::IVekMessageQueueClient, public wNet::UrlRequestClient {
 public:
  // The name the host registers the module object under.
  static constexpr const char* kModuleName = wNet::module::kModuleName;

  // Results of SyncMessageReceived.
  static constexpr int kMessageHandled = wNet::module::kMessageHandled;
  static constexpr int kMessageNullId = wNet::module::kMessageNullId;
  static constexpr int kMessageUnparsable = wNet::module::kMessageUnparsable;

  CNetModuleClient();
  // Runs the two terminate notifications' steps when the host did not send them, stops the PAC
  // runner service and leaves the module registry; the client base then ends the runner.
  ~CNetModuleClient() override;

  // Module objects alive now. The process log is theirs together: each one starts it, and
  // TermModule ends it only when it ended the last of them.
  static int LogUsers();

  // Vek::IVekMessageQueueClient.
  int SyncMessageReceived(const char* id, void* reserved, Vek::VekMQ_Msg* message, void* reserved2) override;
  const char* GetModuleName() override { return kModuleName; }
  void* GetInterface(const char* classId) override;

 private:
  QV_webservice::WNetCryptoUtilImp crypto_util_;
  bool stop_thread_sent_ = false;
};
