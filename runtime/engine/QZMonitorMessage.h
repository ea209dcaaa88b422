// Reports the traffic of one engine to the monitor node of its hypervisor:
// a JSON record per monitored message sent, received or handled (with a
// copy of the message for sends and receives), free-text records, and the
// size of monitored messages as written to a socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/channels/QZClient.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class Binary;
class Engine;
class NodeIdImpl;
class NodePoolImpl;

// Hooks run on the I/O thread (receive), the compute thread (begin, end,
// answers) and any sending thread.
class MonitorMessage {
 public:
  static constexpr const char* kPool = "qz.local.monitor";

  MonitorMessage();
  ~MonitorMessage();
  MonitorMessage(const MonitorMessage&) = delete;
  MonitorMessage& operator=(const MonitorMessage&) = delete;

  // Selects the monitor node of the hypervisor through pool (the node's
  // pool "qz.local.monitor"); does nothing while a selection is live.
  int Start(Engine& engine, NodePoolImpl* pool, const Client& hypervisor);
  // The monitor handle is pending or connected.
  bool IsActive() const;

  void MonitorSend(const Client& to, std::uint64_t& header, const Binary& payload);
  void MonitorReceive(const Client& from, std::uint64_t& header, const Binary& payload);
  void MonitorOnBegin(const Client& from, std::uint64_t header);
  void MonitorOnEnd(const Client& from, std::uint64_t header, int rc);
  void Monitor(const std::string& text, int rc);
  void MonitorCompressedSize(std::size_t size, int uniqueId);

  // The handle on the monitor node (for the pool's tables and tests).
  NodeIdImpl& GetHandle() const { return *monitorId_; }
  // The engine ends: its handle lets go of it.
  void Detach();

 private:
  // Sends the record and, when given, a binary copy of payload right after it.
  void SendRecord(const JSON::JOStream& record, const Binary* payload);

  std::mutex lock_;         // keeps a record and its payload copy together
  NodeIdImpl* monitorId_;   // counted reference; its own lock
  std::atomic<std::int32_t> count_{0};
};

}  // namespace QZ
