// Messages a peer asked to have delivered when it disconnects, kept per client.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"

namespace QZ {

class Inputs;

// Used by the compute thread (storing, and closing from Stop) and by the
// thread that removes or invalidates a client, so every operation takes the
// cache's mutex.  Inputs are pushed after the mutex is released.
class InputCache {
 public:
  void StoreOnDisconnect(const Client& client, std::uint64_t header, const Binary& body);
  // Turns the client's kept messages into inputs, newest first; returns how many.
  int PushOnDisconnect(const Client& client, Inputs& inputs);
  // The same for every client, in descending client order.
  void Close(Inputs& inputs);
  std::size_t Size();

 private:
  struct Kept {
    std::uint64_t header;
    Binary body;
  };
  std::mutex mutex_;
  std::multimap<Client, Kept> onDisconnect_;  // under mutex_
};

}  // namespace QZ
