// Lends a client the credentials a request was made with, for the time a
// decision about that request takes.
#pragma once

#include <optional>

#include "runtime/channels/QZClient.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class ConnectionInfos;

// A scope guard on the hypervisor's compute thread.
class TmpGrantedIfOnBehalf {
 public:
  // When record is given and client is neither a WebSocket client nor
  // granted, grants client a copy of record until the end of the scope.
  TmpGrantedIfOnBehalf(const Client& client, const ConnectionInfos* record);
  // The same with the record of message's "onBehalf" object, when it has
  // one and the message's sender may speak for others (trusted).
  TmpGrantedIfOnBehalf(const Client& client, const JSON::JIStream& message, bool trusted);
  // Credentials a peer declares on behalf of others are believed only from
  // a sender that is itself trusted: with authentication on, a peer on this
  // machine that runs as the hypervisor's user or root, a linked
  // hypervisor, or a granted peer; any other peer that never authenticated
  // gets nothing.
  static bool MaySpeakForOthers(const Client& sender, bool authentication);
  ~TmpGrantedIfOnBehalf();
  TmpGrantedIfOnBehalf(const TmpGrantedIfOnBehalf&) = delete;
  TmpGrantedIfOnBehalf& operator=(const TmpGrantedIfOnBehalf&) = delete;

 private:
  std::optional<Client> granted_;  // empty when nothing was granted
};

}  // namespace QZ
