// The hypervisor's monitor node "qz.local.monitor": the node its local nodes
// report their traffic to while someone monitors.  It turns the reports into
// compact binary records and hands them to the monitoring clients of this
// hypervisor and, one hop away, to those of linked hypervisors.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/binary/QZBinary.h"
#include "runtime/engine/QZNodeInterpreter.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class BinaryWriter;
class Client;
class ContextImpl;
class Engine;
class HypervisorInterpreter;
class NodeImpl;
class Recorder;

// Record types, the first byte of every record.
enum class MonitorRecord : std::uint8_t { kSend = 0, kReceive = 1, kBegin = 2, kEnd = 3, kText = 4, kCompressed = 5 };

class MonitorNode : public NodeInterpreter {
 public:
  static constexpr const char* kPool = "qz.local.monitor";

  MonitorNode(HypervisorInterpreter& hypervisor, Engine& engine);
  // Stops the node and writes the recording.
  ~MonitorNode() override;
  MonitorNode(const MonitorNode&) = delete;
  MonitorNode& operator=(const MonitorNode&) = delete;

  // ---- The hypervisor's compute thread ----
  // Adds subscriber (a 64-bit client id; hypervisor part 0 for a client of
  // this hypervisor, else the index of the linked hypervisor it came
  // through); starts the node when none runs.  True when this call started it.
  bool Start(ContextImpl& context, std::uint64_t subscriber);
  // Records every monitored message into the recording of errorSink's
  // hypervisor (written when the recording ends).
  void StartRecorder(ContextImpl& context, std::unique_ptr<Recorder> recorder);
  // Stops the node, then writes and forgets the recording.
  void EndRecording();
  // Removes the subscriber; true while the node still runs.
  bool Stop(std::uint64_t subscriber);
  // Removes every subscriber that came through the link of client (a linked
  // hypervisor that went away); true while the node still runs.
  bool Stop(const Client& client);
  // Stops the node once no subscriber is left; true while it still runs.
  bool Stop();
  // A text of the hypervisor itself: a text record, while the node runs.
  void Monitor(const std::string& text, int code);
  bool IsRunning() const;
  std::set<std::uint64_t> GetSubscribers() const;

  // ---- Any thread ----
  // Queues record for the local subscribers and, unless it came from a
  // link, for every linked hypervisor that has subscribers.
  void EmitBinary(const Binary& record, bool fromLink);

  // ---- The monitor node's own threads ----
  int OnText(int type, const Client& client, const StringView& text, Channel& channel) override;
  int OnBinary(int type, const Client& client, const Binary& body, Channel& channel) override;
  bool AuthenticationCheckpointStop(const Client& client, const Binary& body, Channel& channel) override;
  void IO_Loop(double now) override;

 private:
  // Writes the description of the peer named by the report (its
  // disconnected-node record when it left the reporter).
  void WritePeer(BinaryWriter& out, std::uint64_t reporter, std::uint64_t peer);

  HypervisorInterpreter& h_;
  Engine& engine_;  // the hypervisor's
  // Guards subscribers_ and node_; released while the node is joined.
  mutable std::mutex mutex_;
  std::set<std::uint64_t> subscribers_;
  std::unique_ptr<NodeImpl> node_;
  // The node the handlers hand control messages to: set before it starts,
  // cleared once its threads ended (so that it also sees its own stop).
  std::atomic<NodeImpl*> live_{nullptr};
  // Used on the monitor node's compute thread only (cleared once it stopped).
  std::map<std::uint64_t, std::string> pending_;
  std::unique_ptr<Recorder> recorder_;  // the node's compute thread while it runs
};

}  // namespace QZ
