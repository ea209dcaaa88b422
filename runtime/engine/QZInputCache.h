// Messages a peer asked to have delivered when it disconnects, kept per client.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/binary/QZBinary.h"
#include "runtime/channels/QZClient.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {

class Inputs;
class NodePoolImpl;

// Used by the compute thread (storing, and closing from Stop) and by the
// thread that removes or invalidates a client, so every operation takes the
// cache's mutex.  Inputs are pushed, and pools called, after the mutex is
// released.
class InputCache {
 public:
  void StoreOnDisconnect(const Client& client, std::uint64_t header, const Binary& body);
  // Turns the client's kept messages into inputs, newest first; returns how many.
  int PushOnDisconnect(const Client& client, Inputs& inputs);
  // The same for every client, in descending client order.
  void Close(Inputs& inputs);
  std::size_t Size();

  // Keeps a selection until the selected node (clientId) is connected.
  void StoreMessage(std::uint64_t clientId, const Criterion& criterion, const UniqueName& name);
  // Hands every selection kept for clientId, in the order stored, to the
  // pool with the now-connected client, and forgets them.
  void PushMessage(std::uint64_t clientId, Client& client, NodePoolImpl& pool);
  std::size_t PendingSize();

 private:
  struct Kept {
    std::uint64_t header;
    Binary body;
  };
  std::mutex mutex_;
  struct Selection {
    Criterion criterion;
    UniqueName name;
  };
  std::multimap<Client, Kept> onDisconnect_;  // under mutex_
  // Pool selections waiting for their node's connection.  Filled and taken
  // on the compute thread, but under mutex_ too, so that other threads may
  // look at the cache.
  std::multimap<std::uint64_t, Selection> pending_;  // under mutex_
};

}  // namespace QZ
