#include "hypervisor/graph/QZTmpGrantedIfOnBehalf.h"

#include "runtime/node/QZConnectionInfos.h"

namespace QZ {

TmpGrantedIfOnBehalf::TmpGrantedIfOnBehalf(const Client& client, const ConnectionInfos* record) {
  if (!record || client->IsWebSocket() || client->HasBeenGranted()) return;
  client->Grant(new ConnectionInfos(*record));
  granted_ = client;
}

TmpGrantedIfOnBehalf::~TmpGrantedIfOnBehalf() {
  if (granted_) (*granted_)->Ungrant();
}

}  // namespace QZ
