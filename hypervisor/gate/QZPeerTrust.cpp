#include "hypervisor/gate/QZPeerTrust.h"

#include <unistd.h>

#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/transport/QZIPC.h"

namespace QZ {

bool isTrustedLocal(const Client& client) {
  if (!client->IsLocal()) return false;
  const IPC* transport = client->GetTransport();
  if (!transport) return true;  // the engine's own client
  static const int own = static_cast<int>(::geteuid());
  const int uid = transport->GetPeerUid();
  return uid == 0 || (uid >= 0 && uid == own);
}

bool mustProveUser(const Client& client, bool authentication) {
  if (!authentication || client->HasBeenGranted()) return false;
  if (client->IsWebSocket()) return true;
  return !isTrustedLocal(client) && !client->IsHypervisor() && !client->IsInternal();
}

std::string peerAddress(const Client& client) {
  const IPC* transport = client->GetTransport();
  const int fd = transport ? transport->GetSocketHandle() : -1;
  return fd < 0 ? std::string() : getPeerIP(fd);
}

bool isGridRoad(std::string_view key, const JSON::JIStream& message) {
  if (key == "doLink" || key == "newHypervisor" || key == "linkProof" || key == "newHypervisorAdded" ||
      key == "addDistantNodesToNewHyp" || key == "getPrivateIP")
    return true;
  return key == "link" && message.ReadBoolean("reverseLink");
}

}  // namespace QZ
