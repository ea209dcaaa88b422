// Handle through which node code addresses one peer node: pending while its
// selection is resolved, connected once the peer is known, closed after.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/channels/QZChannelUid.h"
#include "runtime/channels/QZClient.h"

class ZULUnicodeString;

namespace JSON {
class JOStream;
}

namespace QZ {

class BinaryWriter;
class ChannelInfos;
class Criterion;
class Engine;
class Granting;
class NodeId;
class NodePoolImpl;
class SendOptions;
class TraceContext;
class UniqueName;
struct Extensions;

using StatusCallback = std::function<void(const NodeId&, const StringView&)>;
using AuthenticationCallback = std::function<int(const Granting&, ZULUnicodeString&, ZULUnicodeString&)>;

class NodeIdImpl {
 public:
  // The operations of the pool a handle belongs to.  The pools layer
  // registers them once (the runtime library is built below it).
  struct PoolOperations {
    // Completes and sends the "closeId" message of handle; E_FAIL when the
    // pool does not hold the handle.
    int (*closeId)(NodePoolImpl& pool, const NodeIdImpl& handle, const Client& client,
                   JSON::JOStream& message) = nullptr;
    // Writes the owning node's hypervisor uid and then the pool name.
    void (*writeHypervisorInfo)(NodePoolImpl& pool, BinaryWriter& out) = nullptr;
    // Gives the connected client to the selection of criterion (pending
    // selections of the input cache).
    void (*setClient)(NodePoolImpl& pool, Client& client, const Criterion& criterion,
                      const UniqueName& name) = nullptr;
    // The pool's name.
    std::string (*name)(const NodePoolImpl& pool) = nullptr;
    // Files handle among the pool's selections under criterion.
    void (*select)(NodePoolImpl& pool, NodeIdImpl& handle, const Criterion& criterion) = nullptr;
  };
  static void SetPoolOperations(const PoolOperations& operations);
  // The registered operations; every entry null before registration.
  static const PoolOperations& GetPoolOperations();

  // A fresh handle: closed, no engine, undefined channel uid.
  NodeIdImpl();
  // A handle on an existing connection: connected, or closed when the client is.
  NodeIdImpl(Engine& engine, const Client& client);
  // A pending handle of a selection or of a read-back node id.
  NodeIdImpl(Engine* engine, NodePoolImpl* pool, const NodeId& previous, const ChannelUid& uid);
  // A weak handle on the client behind an incoming channel.
  NodeIdImpl(Engine* engine, const Client& client, const NodeId& previous);
  NodeIdImpl(const NodeIdImpl&) = delete;
  NodeIdImpl& operator=(const NodeIdImpl&) = delete;

  void AddRef() { refCount_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // 0 pending, 1 connected, 2 closed (no engine, engine stopped, or a
  // connected handle whose client has closed).
  int GetStatus() const;
  bool IsValid() const { return GetStatus() != 2; }
  bool IsEqual(const Client& client) const;
  bool IsWeakId() const { return weak_; }
  ChannelUid GetChannelUid() const;
  ChannelId ToChannelId() const;
  std::string GetUniqueName() const;
  Client GetClient() const;
  Engine* GetEngine() const;
  bool IsReduced() const { return reduced_.load(); }

  // Queues (connected), keeps (pending) or refuses (closed) one message.
  // caller: the engine sending, null for sends from outside any engine
  // (interrupts); a handle sends only on the engine of its owner.
  bool Send(std::uint64_t header, const Binary& payload, const Engine* caller, const SendOptions& options);
  // The same without monitoring, interruption or trace context.
  bool NoMonitorSend(std::uint64_t header, const Binary& payload);

  // The peer of a pending handle is known: sends the kept messages in order.
  void SetClient(const Client& client);
  void PreSetClient(const Client& client);
  // Reports the kept sends not reported yet to the engine's monitor.
  void Monitor();
  // The handle no longer refers to a live connection; kept requests end
  // with a failure (published) when the selection never resolved.
  void Invalidate();
  void Validate(Engine* engine);
  // Lets go of the engine, whose owner is ending it (a handle owned by its
  // own engine would otherwise keep that engine alive for ever); the handle
  // reads closed from then on and its kept sends are dropped.
  void Detach();
  int Close(bool reduced);
  int Close() { return Close(reduced_.load()); }

  int OnStatusChange(StatusCallback callback);
  int OnStatusChangeForEcmascript(StatusCallback callback);
  int UnregisterOnStatusChange();
  StatusCallback GetOnStatusChange() const;
  // Fires the callback (at most once more after closing) outside the lock.
  void OnStatusChange(const std::string& poolName);
  void SetAuthenticationCb(AuthenticationCallback&& callback);
  AuthenticationCallback GetAuthenticationCb() const;

  // The framework-clock time by which a pending selection must be usable
  // (its time-out); 0 when it waits without limit.
  void SetDeadline(double deadline);
  double GetDeadline() const;

  // Sends "id?" for this selection to the hypervisor.
  int SendId(const Client& hypervisor, const std::string& pool, const Criterion& criterion,
             const ChannelInfos& onBehalf, const TraceContext& trace);

  // The node-id binary form of a connected handle; E_FAIL otherwise.
  int Serialize(BinaryWriter& out) const;
  // Lets the binary reader and writer of the foundation read and write
  // handles (BinaryWriter::WriteNodeId, BinaryReader::ReadNodeId); done
  // once, before the first handle exists.
  static void RegisterBinaryForm();

  // Number of kept sends (for tests and monitoring).
  std::size_t CacheSize() const;

 private:
  struct Cache {
    std::uint64_t header;
    Binary payload;
    std::shared_ptr<Extensions> extensions;
    bool toMonitor;
  };
  ~NodeIdImpl();
  int StatusNoLock() const;
  bool SendNoLock(std::uint64_t header, const Binary& payload, std::shared_ptr<Extensions> extensions,
                  bool toMonitor);
  // Ends the results handlers of the kept requests with rc; the caller
  // cleared the cache under the lock.
  static void FailKept(Engine* engine, std::vector<Cache>& kept, int rc, bool publish);
  void SetEngine(Engine* engine);

  std::atomic<std::int32_t> refCount_{1};
  mutable std::mutex lock_;             // guards every field below
  ChannelUid channelUid_;
  std::atomic<std::int32_t> status_;
  std::atomic<bool> reduced_{false};
  bool weak_ = false;                   // set at construction only
  Engine* engine_ = nullptr;            // counted reference; null once invalidated
  Client client_;
  std::vector<Cache> cache_;
  StatusCallback statusCallback_;
  std::unique_ptr<AuthenticationCallback> authenticationCallback_;
  double deadline_ = 0.0;  // framework clock; 0: no time-out
};

// Copyable handle on a NodeIdImpl; never empty.
class NodeId {
 public:
  NodeId() : impl_(new NodeIdImpl()) {}
  explicit NodeId(NodeIdImpl* impl) : impl_(impl) { impl->AddRef(); }
  NodeId(Engine& engine, const Client& client) : impl_(new NodeIdImpl(engine, client)) {}
  NodeId(const NodeId& o) : impl_(o.Acquire()) {}
  NodeId(NodeId&& o) noexcept : impl_(o.impl_.exchange(nullptr)) {}
  NodeId& operator=(const NodeId& o);
  NodeId& operator=(NodeId&& o) noexcept;
  ~NodeId() {
    if (NodeIdImpl* i = impl_.load()) i->Release();
  }

  int GetStatus() const { return impl_.load()->GetStatus(); }
  bool IsValid() const { return impl_.load()->IsValid(); }
  bool IsEqual(const Client& client) const { return impl_.load()->IsEqual(client); }
  bool IsWeakId() const { return impl_.load()->IsWeakId(); }
  ChannelUid GetChannelUid() const { return impl_.load()->GetChannelUid(); }
  ChannelId ToChannelId() const { return impl_.load()->ToChannelId(); }
  std::string GetUniqueName() const { return impl_.load()->GetUniqueName(); }
  int Close() { return impl_.load()->Close(false); }
  int CloseWithReducedTimeout() { return impl_.load()->Close(true); }
  int OnStatusChange(StatusCallback callback) { return impl_.load()->OnStatusChange(std::move(callback)); }
  int OnStatusChange(std::function<void(const NodeId&, const ZULUnicodeString&)> callback);
  int OnStatusChangeForEcmascript(StatusCallback callback) {
    return impl_.load()->OnStatusChangeForEcmascript(std::move(callback));
  }
  int UnregisterOnStatusChange() { return impl_.load()->UnregisterOnStatusChange(); }
  StatusCallback GetOnStatusChange() const { return impl_.load()->GetOnStatusChange(); }
  void SetAuthenticationCb(AuthenticationCallback&& cb) { impl_.load()->SetAuthenticationCb(std::move(cb)); }
  AuthenticationCallback GetAuthenticationCb() const { return impl_.load()->GetAuthenticationCb(); }
  int Serialize(BinaryWriter& out) const { return impl_.load()->Serialize(out); }

  friend bool operator==(const NodeId& a, const NodeId& b) { return a.ToChannelId() == b.ToChannelId(); }
  friend bool operator!=(const NodeId& a, const NodeId& b) { return !(a == b); }
  friend bool operator<(const NodeId& a, const NodeId& b) { return a.ToChannelId() < b.ToChannelId(); }
  friend bool operator==(const NodeId& a, const ChannelId& b) { return a.ToChannelId() == b; }
  friend bool operator!=(const NodeId& a, const ChannelId& b) { return !(a == b); }
  friend NodeIdImpl* getImpl(const NodeId& id) { return id.impl_.load(); }

 private:
  NodeIdImpl* Acquire() const {
    NodeIdImpl* i = impl_.load();
    i->AddRef();
    return i;
  }
  std::atomic<NodeIdImpl*> impl_;
};

}  // namespace QZ
