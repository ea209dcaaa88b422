/*
 * Each constructor may grant the client a temporary record, and the destructor takes back just the
 * grant this guard made. Both leave early when the client is already granted, so an existing grant
 * is neither replaced nor ended here.
 */
#include "hypervisor/graph/QZTmpGrantedIfOnBehalf.h"

#include "foundation/json/QZJIStream.h"
#include "hypervisor/gate/QZPeerTrust.h"
#include "runtime/node/QZConnectionInfos.h"

namespace QZ {

TmpGrantedIfOnBehalf::TmpGrantedIfOnBehalf(const Client& client, const ConnectionInfos* record) {
  if (!record || client->IsWebSocket() || client->HasBeenGranted()) return;
  client->Grant(new ConnectionInfos(*record));
  granted_ = client;
}

TmpGrantedIfOnBehalf::TmpGrantedIfOnBehalf(const Client& client, const JSON::JIStream& message, bool trusted) {
  if (!trusted || !message.Exist("onBehalf") || client->IsWebSocket() || client->HasBeenGranted()) return;
  client->Grant(new ConnectionInfos(nullptr, message.ReadObject("onBehalf"), nullptr));
  granted_ = client;
}

bool TmpGrantedIfOnBehalf::MaySpeakForOthers(const Client& sender, bool authentication) {
  return !authentication || isTrustedLocal(sender) || sender->IsHypervisor() || sender->IsInternal() ||
         sender->HasBeenGranted();
}

TmpGrantedIfOnBehalf::~TmpGrantedIfOnBehalf() {
  // granted_ is set after Grant, so a guard whose constructor returned early leaves the client as
  // it was.
  if (granted_) (*granted_)->Ungrant();
}

}  // namespace QZ
