// Subscriptions of peers to the topics of an engine's owner.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/channels/QZClient.h"

namespace QZ {

// Any thread; every operation under the mutex.
class Subscribers {
 public:
  void Add(const Binary& topic, const Client& client, const TraceContext& trace, const std::string& pool);
  void Remove(const Binary& topic, const Client& client, const TraceContext& trace, const std::string& pool);
  void ClientRemoved(const Client& client);
  void Close();
  std::size_t Count(const Binary& topic);

 private:
  struct Subscriber {
    Client client;
    TraceContext trace;
    std::string pool;
  };
  std::mutex mutex_;
  std::multimap<Binary, Subscriber> subscribers_;  // under mutex_
};

}  // namespace QZ
