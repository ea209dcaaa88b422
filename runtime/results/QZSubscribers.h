// The peers subscribed to the keys an engine's owner emits under, and the emission to them.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/channels/QZClient.h"

namespace QZ {

class EmitOptions;
class Engine;
class Node;
class Results;

// One per engine.  Add, Remove and ClientRemoved run on the compute thread,
// the emissions on whatever thread emits; every operation runs under the
// mutex, the sends of an emission included (a send only registers a request
// id and queues an output, it never waits).
class Subscribers {
 public:
  Subscribers() = default;
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  // A second subscription of one client to one key changes nothing.
  void Add(const Binary& key, const Client& client, const TraceContext& trace, const std::string& poolName);
  // Removes the client's subscription to key, when it has one.
  void Remove(const Binary& key, const Client& client, const TraceContext& trace, const std::string& poolName);
  void ClientRemoved(const Client& client);
  void Close();

  // The message as a request to every subscriber of key, answers to results;
  // subscribers that can no longer be sent to are dropped.  0, or S_FALSE
  // when nobody subscribed to key.
  int Emit(Engine& engine, const Binary& key, const Binary& message, Results& results, const EmitOptions& options);
  // The message as a plain message (no answers) to every subscriber of key.
  // 0, or S_FALSE when nobody subscribed.
  int EmitBinary(Engine& engine, const Binary& key, const Binary& message, const EmitOptions& options);
  // The message as a request to every subscriber, the answers to the node's
  // own callbacks; blocks (never on the node's compute thread) until every
  // subscriber ended its answers.  0, or S_FALSE at once when nobody subscribed.
  int EmitBinaryAndWait(Node& node, const Binary& key, const Binary& message, const EmitOptions& options);

  std::size_t Count(const Binary& key);

 private:
  // Sends message as a request to every subscriber of key through results,
  // dropping those that can no longer be sent to.  Under mutex_.
  void SendToAll(Engine& engine, const Binary& key, const Binary& message, Results& results,
                 const EmitOptions& options);

  std::mutex mutex_;
  // Key to subscriber, ordered bytewise; one entry per (key, client), the
  // entries of a key in subscription order.  Under mutex_.
  std::multimap<Binary, Client> subscriptions_;
};

}  // namespace QZ
