// Lends a client the credentials a request was made with, for the time a
// decision about that request takes.
#pragma once

#include <optional>

#include "runtime/channels/QZClient.h"

namespace QZ {

class ConnectionInfos;

// A scope guard on the hypervisor's compute thread.
class TmpGrantedIfOnBehalf {
 public:
  // When record is given and client is neither a WebSocket client nor
  // granted, grants client a copy of record until the end of the scope.
  TmpGrantedIfOnBehalf(const Client& client, const ConnectionInfos* record);
  ~TmpGrantedIfOnBehalf();
  TmpGrantedIfOnBehalf(const TmpGrantedIfOnBehalf&) = delete;
  TmpGrantedIfOnBehalf& operator=(const TmpGrantedIfOnBehalf&) = delete;

 private:
  std::optional<Client> granted_;  // empty when nothing was granted
};

}  // namespace QZ
