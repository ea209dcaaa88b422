// One connection of an engine (a peer node, the hypervisor, or the engine itself) and the locked list of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/ids/QZNodeUid.h"
#include "runtime/channels/QZChannelUid.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Binary;
class BinaryWriter;
class ChannelId;
class ConnectionInfos;
class IPC;
class Multiplexer;
class Node;
class NodeImpl;
class Output;
class UniqueName;
class Engine;
class NodeInterpreter;
class NodePoolImpl;
class Readiness;

// Static helpers over 64-bit client ids: bits 0-31 the id (-1 invalid, -2 the
// hypervisor connection, -3 the engine's internal client), bits 32-55 the
// hypervisor id (0xFFFFFF: no hypervisor), bits 56-63 a tag of the node.
class ClientId {
 public:
  static bool Exist(const JSON::JIStream& message);
  static std::uint64_t From(const JSON::JIStream& message);
  static std::uint64_t From(int hypervisorId, int id) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(hypervisorId)) << 32) |
           static_cast<std::uint32_t>(id);
  }
  static int GetId(std::uint64_t value) { return static_cast<int>(static_cast<std::uint32_t>(value)); }
  static int GetHypervisorId(std::uint64_t value) { return static_cast<int>((value >> 32) & 0xFFFFFF); }
  static std::uint64_t From(const JSON::JIStream& message, const class Client& client);
  static void Serialize(JSON::JOStream& out, std::uint64_t value);
  static void Serialize(BinaryWriter& out, std::uint64_t value);
  // Next value of a process-wide counter; the first call gives 1.
  static int GetAutoId();
  // The key under which the node's own messages about one connection (its
  // rejection, its authentication timers and answers) carry the serial of
  // that connection's record, so that they act on it alone.
  static constexpr const char* kConnectionKey = "connection";
};

// The connection record shared by every Client handle on it.
class ClientImpl {
 public:
  ClientImpl();  // the absence of a client: id -1, closed, no transport
  ClientImpl(std::uint64_t id, IPC* transport);
  ~ClientImpl();
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  void Close();
  void DirtyClose();
  void Reject();
  bool IsClosed() const { return state_.load() != 0; }
  bool IsRejected() const { return state_.load() == 2; }

  std::uint64_t Get() const { return id_.load(); }
  void SetId(std::uint64_t id) { id_.store(id); }
  // The number of this connection record, unique in the process and never
  // reused: it tells two connections apart when a peer claims another's id.
  std::uint64_t GetSerial() const { return serial_; }
  // The peer named this connection itself ("setPool"); set by Clients::Name.
  bool IsPeerNamed() const { return peerNamed_.load(); }
  bool IsEqual(std::uint64_t id) const { return id_.load() == id; }
  bool IsValid() const { return ClientId::GetId(Get()) != -1; }
  bool IsUser() const { return ClientId::GetId(Get()) >= 0; }
  bool IsHypervisor() const { return ClientId::GetId(Get()) == -2; }
  bool IsInternal() const { return ClientId::GetId(Get()) == -3; }
  bool IsAutonomous() const { return ClientId::GetHypervisorId(Get()) == 0xFFFFFF; }
  // other is the hypervisor connection this client came through.
  bool IsFromHypervisor(const class Client& other) const;

  // Identity of the connection.
  void Set(std::uint64_t id, const UniqueName& name, const NodeUid& own);
  void SetChannelUid(const ChannelUid& uid);
  ChannelUid GetChannelUid() const;
  std::optional<NodeUid> GetPeerUid() const;
  UniqueName GetUniqueName(const NodeUid& own) const;
  void Serialize(JSON::JOStream& out) const { ClientId::Serialize(out, Get()); }

  // Credentials and flags set by the node's message handling (one thread at a time).
  bool HasBeenGranted() const { return granted_.load(std::memory_order_relaxed); }
  bool MustBeGranted() const { return IsWebSocket() && !granted_; }
  void PrepareGranting(ConnectionInfos* infos);
  void Grant() { granted_ = true; }
  void Grant(ConnectionInfos* infos);
  void Ungrant();
  ConnectionInfos* GetConnectionInfos() const { return connectionInfos_; }
  void SetDisconnectCallback(bool need) { needDisconnectCallback_ = need; }
  bool NeedDisconnectCallback() const { return needDisconnectCallback_; }
  void SetWebAdded() { webAdded_.store(true); }
  bool WebAdded() const { return webAdded_.load(); }
  bool NeedAuthorizedForMonitoring() const { return granted_ && !monitoringAuthorized_; }
  void AuthorizeMonitoring() { monitoringAuthorized_ = true; }

  void SetPool(NodePoolImpl* pool) { pool_.store(pool); }
  NodePoolImpl* GetPool() const { return pool_.load(); }
  bool CanUseForBalancing() const { return state_.load() == 0 && busy_.load() == 0; }
  void SetForBalancing(int busy) { busy_.store(busy); }
  void SetCanClose() { canClose_.store(true); }
  bool CanClose() const { return canClose_.load(); }

  // Transport operations.  Send returns true (finished, nothing sent) when the
  // client is not open or has no transport.
  bool Send(Output& output);
  // The transport's SendAtOnce (true, as Send, when there is nothing to write to).
  bool SendAtOnce(Output& output);
  void Listen(Engine& engine, NodeInterpreter& interpreter, const class Client& self, double now);
  void Swap(IPC* transport) { transport_ = transport; }
  IPC* GetTransport() const { return transport_; }
  bool IsLocal() const;
  // The transport lets both ends name shared blocks (IPC::SharesMemory).
  bool SharesMemory() const;
  bool IsWebSocket() const;
  // Whether the peer delivered a whole message yet (IPC::HasSpoken).
  bool HasSpoken() const;
  int GetSocketHandle() const;
  // Around the I/O loop's idle wait (IPC::ArmWakeup); I/O thread.
  int GetWaitHandle() const;
  // The I/O loop's readiness poll (IPC::GetReadHandle); I/O thread.
  int GetReadHandle() const;
  bool ArmWakeup();
  void DisarmWakeup();
  std::string GetIP() const;
  void SetIP(const std::string& address);
  void Ping();
  double LastPong() const;
  void Register(int handle);

 private:
  friend class Clients;

  std::atomic<std::int32_t> refCount_{1};
  const std::uint64_t serial_;
  std::atomic<bool> peerNamed_{false};
  mutable std::mutex lock_;  // guards channelUid_ and peerUid_
  std::atomic<bool> canClose_{false};
  std::atomic<bool> webAdded_{false};
  // Written by the node's message handling; also read by the I/O thread
  // (a listener's bound on what unproven peers send).
  std::atomic<bool> granted_{false};
  bool monitoringAuthorized_ = false;   // node's message handling
  bool needDisconnectCallback_ = false;  // node's message handling; cleared under the clients' lock
  ConnectionInfos* connectionInfos_ = nullptr;  // owned; node's message handling
  IPC* transport_ = nullptr;                 // owned; null for internal and default clients
  std::atomic<NodePoolImpl*> pool_{nullptr};  // not owned
  std::atomic<std::uint64_t> id_;
  std::atomic<std::int32_t> state_;  // 0 open, 1 closed, 2 rejected
  std::atomic<std::int32_t> busy_{0};
  ChannelUid channelUid_ = ChannelUid::undefined;  // under lock_
  std::optional<NodeUid> peerUid_;                  // under lock_
};

// Copyable handle on a ClientImpl.  Handles compare by the identity of the
// record, not by id.  One handle object is used by one thread at a time;
// copies may live on any thread.
class Client {
 public:
  Client();
  Client(std::uint64_t id, IPC* transport);
  explicit Client(ClientImpl* impl) : impl_(impl) {}  // takes one reference
  Client(const Client& other) : impl_(other.impl_) { impl_->AddRef(); }
  Client(Client&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }
  Client& operator=(const Client& other);
  Client& operator=(Client&& other) noexcept;
  ~Client() {
    if (impl_) impl_->Release();
  }

  static Client Internal();
  // Builds connection infos from a peer's text and hands them to the record.
  void PrepareGranting(const std::string& text);

  ClientImpl* operator->() const { return impl_; }
  bool operator==(const Client& o) const { return impl_ == o.impl_; }
  bool operator!=(const Client& o) const { return impl_ != o.impl_; }
  bool operator<(const Client& o) const { return impl_ < o.impl_; }

  friend ClientImpl* getImpl(const Client& c) { return c.impl_; }

 private:
  ClientImpl* impl_;
};

// The clients of one engine in order of connection.  Every walk holds the lock.
class Clients {
 public:
  Clients() = default;
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  void Add(const Client& client);
  Client Add(IPC* transport);
  void Remove(const Client& client);
  Client Find(std::uint64_t id);
  Client Find(const ChannelUid& uid);
  // The connection a channel id was made on (by its record's serial), else
  // a default client; a channel id without serial (built by an application
  // from an id) finds the first client of its id.
  Client Find(const ChannelId& channel);
  // The client of that record serial, else a default client.
  Client FindSerial(std::uint64_t serial);
  // The connection an id was given to by this node or its hypervisor: a
  // client of that id that its peer did not name, else the open one its
  // peer named; a default client when none.
  Client FindGiven(std::uint64_t id);
  // The connection a removal of id ends: a client of that id that its peer
  // did not name, else the earliest one its peer named.  A newer connection
  // is named only once the older one closed, and the hypervisor sends the
  // removals of a pair's connections in the order it ended them, so a removal
  // that arrives after the next connection was named (it comes over another
  // link) is still for the older one.  A default client when none.
  Client FindRemoved(std::uint64_t id);
  // Binds a connection to the identity its peer claims.  False, binding
  // nothing, when another open connection that its peer named holds that
  // id: the first to claim an id keeps it while it is open.  Any thread.
  bool Name(const Client& client, std::uint64_t id, const UniqueName& name, const NodeUid& own);
  void Visit(const std::function<bool(Client&)>& visitor);
  bool AreOtherClientsConnected(const Client& client, std::uint64_t id);
  bool CanClose();
  // First client of that pool usable for balancing, else a default client.
  Client GetClientFromPool(NodePoolImpl* pool);
  Client GetClientFromPoolNoLock(NodePoolImpl* pool);
  // A request with payload to every open client of the pool but the node's
  // own connection, in order of connection, every answer to the
  // multiplexer's receiver.  The number of requests that went out.
  int Broadcast(NodeImpl& node, NodePoolImpl* pool, const Binary& payload, Multiplexer& multiplexer);
  // The same, skipping the client whose id is ownId (the node's own id).
  int Broadcast(std::uint64_t ownId, NodePoolImpl* pool, const Binary& payload, Multiplexer& multiplexer);
  // Channel ids of the clients that asked for a disconnection callback,
  // those already closed by Close() included, their flags cleared; the
  // caller calls the node outside the lock.
  std::vector<ChannelId> TakeDisconnectCallbacks(Engine& engine);
  // The lock of the list, for callers that walk with the NoLock forms.
  std::mutex& GetLock() { return lock_; }
  // Reads every open client; with readiness (polled after AddReadHandles),
  // skips those it shows have nothing.  I/O thread.
  void Listen(Engine& engine, NodeInterpreter& interpreter, double now, const Readiness* readiness = nullptr);
  // Adds one readiness entry per client, in the order Listen walks them.
  void AddReadHandles(Readiness& readiness);
  void Close();
  std::size_t Size();
  // Around the engine's idle wait: arms the open clients' wake-ups and
  // collects their descriptors; false when one already has input waiting.
  // DisarmWakeups after the wait.
  bool ArmWakeups(std::vector<int>& out);
  void DisarmWakeups();

 private:
  std::mutex lock_;
  std::vector<Client> clients_;  // under lock_
  // Closed by Close() while the node still owes them OnNodeDisconnect;
  // under lock_, emptied by TakeDisconnectCallbacks.
  std::vector<Client> departed_;
  // The peer-named connection holding each claimed id.  Taken after lock_
  // when both are held, never the other way round.
  std::mutex namesLock_;
  std::unordered_map<std::uint64_t, Client> named_;  // under namesLock_
  int registration_ = -1;
};

}  // namespace QZ
