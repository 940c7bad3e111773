#include "wNet/filexfer/transfer_factories.h"

namespace wXfer {

TransferFactory& wnet_download_factory() {
  static TransferFactory* factory = new TransferFactory();  // used until exit
  return *factory;
}

TransferFactory& wnet_upload_factory() {
  static TransferFactory* factory = new TransferFactory();
  return *factory;
}

}  // namespace wXfer
