/*
 * Passes a finished request to one receiver, chosen from pointers copied under the lock, so that
 * receiver may take the lock again while handling it.
 */
#include "wNet/filexfer/transfer_factories.h"

#include "wNet/request/request_runner.h"

namespace wXfer {

bool TransferFactory::OnRequestCompleted(QV_webservice::httprequest::IHttpRequest* request) {
  IFileXferClientSink* client = nullptr;
  void* owner = nullptr;
  {
    std::lock_guard guard(lock);
    client = client_sink;
    owner = sink;
  }
  if (client != nullptr) return client->OnRequestCompleted(request);
  if (owner == nullptr) return false;
  // `void*` carries no type, so `sink` must have been stored from exactly this interface pointer.
  static_cast<QV_webservice::httprequest::IQVHttpRequestRunnerSink*>(owner)->OnHttpRequestFinished(request);
  return true;
}

TransferFactory& wnet_download_factory() {
  static TransferFactory* factory = new TransferFactory();  // used until exit
  return *factory;
}

}  // namespace wXfer
