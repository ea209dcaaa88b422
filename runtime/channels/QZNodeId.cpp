/*
 * Implements the handle's life as three states: pending keeps messages in cache_, connected pushes
 * them to the engine, closed refuses them. SetClient resolves a pending handle and flushes what
 * was kept, while Invalidate, Detach and Close end it and differ in what happens to kept requests.
 * lock_ guards the fields, and work that could come back to the handle, such as status callbacks
 * or ending requests, runs after it is released. Pool operations are reached through a table of
 * function pointers that has to be registered first.
 */
#include "runtime/channels/QZNodeId.h"

#include <deque>
#include <mutex>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/pools/QZConstraint.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/transport/QZFrame.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {
namespace {

// Null until the first registration. The release store and acquire load on it make a table's
// contents visible together with its address.
std::atomic<const NodeIdImpl::PoolOperations*> poolOperations{nullptr};

const NodeIdImpl::PoolOperations& ops() { return NodeIdImpl::GetPoolOperations(); }

// A closed client that only carries the pool of a pending selection.
Client placeholder(NodePoolImpl* pool) {
  // The default Client allocates its own record, so setting the pool here touches no existing
  // connection.
  Client c;
  c->SetPool(pool);
  return c;
}

}  // namespace

void NodeIdImpl::SetPoolOperations(const PoolOperations& operations) {
  // Registered once at start-up (tests may register again).  Every table
  // stays alive for the life of the process, since readers may still hold
  // an earlier one; a deque never moves its elements.
  static std::mutex mutex;
  static std::deque<PoolOperations> registered;
  std::lock_guard<std::mutex> lock(mutex);
  registered.push_back(operations);
  poolOperations.store(&registered.back(), std::memory_order_release);
}

const NodeIdImpl::PoolOperations& NodeIdImpl::GetPoolOperations() {
  // Every entry is null here, so callers test the entry they need before calling it.
  static const PoolOperations none{};
  const PoolOperations* o = poolOperations.load(std::memory_order_acquire);
  return o ? *o : none;
}

NodeIdImpl::NodeIdImpl() : channelUid_(ChannelUid::undefined), status_(2) { RegisterBinaryForm(); }

// The client's closed state is sampled once here. StatusNoLock asks again later, so a connection
// that closes after construction is still noticed.
NodeIdImpl::NodeIdImpl(Engine& engine, const Client& client)
    : channelUid_(client->GetChannelUid()), status_(client->IsClosed() ? 2 : 1), client_(client) {
  RegisterBinaryForm();
  SetEngine(&engine);
}

// Starts pending although the placeholder client is closed: StatusNoLock looks at the client only
// in status 1. The callback is taken over from previous because OnStatusChange refuses a new one
// while a handle is pending or connected.
NodeIdImpl::NodeIdImpl(Engine* engine, NodePoolImpl* pool, const NodeId& previous, const ChannelUid& uid)
    : channelUid_(uid), status_(0), client_(placeholder(pool)), statusCallback_(previous.GetOnStatusChange()) {
  RegisterBinaryForm();
  SetEngine(engine);
}

NodeIdImpl::NodeIdImpl(Engine* engine, const Client& client, const NodeId& previous)
    : channelUid_(client->GetChannelUid()),
      status_(client->IsClosed() ? 2 : 1),
      weak_(true),
      client_(client),
      statusCallback_(previous.GetOnStatusChange()) {
  RegisterBinaryForm();
  SetEngine(engine);
}

NodeIdImpl::~NodeIdImpl() {
  if (engine_) engine_->Release();
}

void NodeIdImpl::SetEngine(Engine* engine) {
  // The handle keeps its engine alive so that a handle outliving its node
  // still answers "closed" instead of touching freed memory.
  if (engine) engine->AddRef();
  // The new reference is taken before the old one is dropped, so passing the engine already held
  // cannot bring its count to zero in between.
  if (engine_) engine_->Release();
  engine_ = engine;
}

// The caller holds lock_. A missing or stopped engine overrides the stored status, so a pending
// handle (0) reads 2 once its engine stops. A stored 1 with a closed client also reads 2, while
// status_ itself stays 1.
int NodeIdImpl::StatusNoLock() const {
  if (!engine_ || engine_->IsStopped()) return 2;
  int s = status_.load();
  if (s == 1 && client_->IsClosed()) return 2;
  return s;
}

int NodeIdImpl::GetStatus() const {
  // A closed or never validated handle answers without its lock: every
  // send asks whether the engine's monitor handle is live, and it seldom is.
  if (status_.load(std::memory_order_acquire) == 2) return 2;
  // Statuses 0 and 1 still depend on engine_ and client_, which may be read only under the lock.
  std::lock_guard<std::mutex> g(lock_);
  return StatusNoLock();
}

bool NodeIdImpl::IsEqual(const Client& client) const {
  std::lock_guard<std::mutex> g(lock_);
  return client_ == client;
}

ChannelUid NodeIdImpl::GetChannelUid() const {
  std::lock_guard<std::mutex> g(lock_);
  return channelUid_;
}

ChannelId NodeIdImpl::ToChannelId() const {
  std::lock_guard<std::mutex> g(lock_);
  // The mask keeps the low 56 bits of the client's id and clears the top byte: 0x0100000000000005
  // becomes 5.
  return ChannelId(engine_, client_->Get() & 0x00FFFFFFFFFFFFFFull, channelUid_, client_->GetSerial());
}

std::string NodeIdImpl::GetUniqueName() const { return GetChannelUid().ToString(); }

Client NodeIdImpl::GetClient() const {
  std::lock_guard<std::mutex> g(lock_);
  return client_;
}

Engine* NodeIdImpl::GetEngine() const {
  std::lock_guard<std::mutex> g(lock_);
  return engine_;
}

// The caller holds lock_. True means pushed or kept, not delivered: a kept message can still be
// dropped if the handle closes before SetClient.
bool NodeIdImpl::SendNoLock(std::uint64_t header, const Binary& payload, std::shared_ptr<Extensions> extensions,
                            bool toMonitor) {
  switch (StatusNoLock()) {
    case 1:
      engine_->PushOutput(client_, header, payload, std::move(extensions));
      return true;
    case 0:
      cache_.push_back(Cache{header, payload, std::move(extensions), toMonitor});
      return true;
    default:
      return false;
  }
}

bool NodeIdImpl::Send(std::uint64_t header, const Binary& payload, const Engine* caller,
                      const SendOptions& options) {
  Engine* engine = nullptr;
  // An empty handle: a default Client would allocate a record for every
  // message only to drop it at the assignment below.
  Client to{static_cast<ClientImpl*>(nullptr)};
  {
    std::lock_guard<std::mutex> g(lock_);
    // A null caller skips this check; an engine other than the handle's own is refused before
    // anything is monitored or kept.
    if (caller && caller != engine_) return false;
    bool toMonitor = true;
    // A true result from MonitorSend clears the flag, so Monitor does not report the same message
    // again if it is kept.
    if (engine_ && engine_->IsMonitorEnabled()) toMonitor = !engine_->MonitorSend(client_, header, payload);
    // Pending and closed handles finish here: SendNoLock keeps the message or returns false.
    if (StatusNoLock() != 1) return SendNoLock(header, payload, Extensions::ForTrace(options.traceContext), toMonitor);
    // An output that is only queued (a plain message to a socket peer) is
    // pushed under the lock: nothing runs on this thread that could come
    // back to the handle.
    if (!Engine::PushMayDeliverAtOnce(client_, header)) {
      engine_->PushOutput(client_, header, payload, Extensions::ForTrace(options.traceContext));
      return true;
    }
    engine = engine_;
    // Once the lock is released, another thread may call Invalidate or Detach and drop the
    // handle's own reference. This one keeps the engine alive until the push returns.
    engine->AddRef();
    to = client_;
  }
  // Pushed without the handle's lock: an in-process output may be delivered
  // at once, and what the receiver does at once (passing an interrupt on)
  // may send through this same handle.
  engine->PushOutput(std::move(to), header, payload, Extensions::ForTrace(options.traceContext));
  engine->Release();
  return true;
}

// The false flag makes Monitor skip the message even when it has to be kept.
bool NodeIdImpl::NoMonitorSend(std::uint64_t header, const Binary& payload) {
  std::lock_guard<std::mutex> g(lock_);
  return SendNoLock(header, payload, nullptr, false);
}

// Kept messages are pushed in their original order while the lock is held, so a concurrent Send
// waits and lands behind them. Without an engine they are discarded, and the handle still reads
// closed despite the stored 1.
void NodeIdImpl::SetClient(const Client& client) {
  std::lock_guard<std::mutex> g(lock_);
  client_ = client;
  if (engine_)
    for (auto& kept : cache_) engine_->PushOutput(client_, kept.header, kept.payload, std::move(kept.extensions));
  cache_.clear();
  status_.store(1);
}

// Leaves the status alone: a pending handle goes on keeping its sends, but Monitor can already
// report them under the new client.
void NodeIdImpl::PreSetClient(const Client& client) {
  std::lock_guard<std::mutex> g(lock_);
  client_ = client;
}

void NodeIdImpl::Monitor() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& kept : cache_) {
    if (engine_ && kept.toMonitor) engine_->MonitorSend(client_, kept.header, kept.payload);
    // Cleared so that a second call does not report the message again. The message itself stays in
    // the cache for SetClient to send.
    kept.toMonitor = false;
  }
}

// Only messages of type 3 have a results handler to end; the others vanish silently. With three
// kept messages, two of them type 3, two handlers fail with rc and, if publish is set, one error
// naming 2 requests is published. Both callers release lock_ first and hold their own engine
// reference.
void NodeIdImpl::FailKept(Engine* engine, std::vector<Cache>& kept, int rc, bool publish) {
  if (!engine) return;
  int requests = 0;
  for (auto& k : kept)
    if (Header::type(k.header) == 3) {
      engine->GetResultsHandlers().Fail(Header::id(k.header), rc);
      ++requests;
    }
  if (publish && requests > 0)
    engine->PublishError("the selection of a node of pool '" + engine->GetPool() + "' failed: " +
                         std::to_string(requests) + " request(s) sent through its handle end with " +
                         rcToString(rc));
}

void NodeIdImpl::Invalidate() {
  std::vector<Cache> kept;
  Engine* engine = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (engine_) {
      // Read before the status is overwritten below, since only a selection that never resolved
      // has requests to fail. A second Invalidate finds no engine and skips this whole block.
      const bool pending = status_.load() == 0;
      Client detached(client_->Get(), nullptr);
      detached->Close();
      detached->SetPool(client_->GetPool());
      detached->Set(client_->Get(), client_->GetUniqueName(engine_->GetUid()), engine_->GetUid());
      client_ = detached;
      // Requests kept while the selection was pending will never be sent:
      // their receivers and waiting callers must not wait for ever.
      if (pending) {
        kept.swap(cache_);
        engine = engine_;
        engine->AddRef();
      }
      SetEngine(nullptr);
    }
    status_.store(2);
  }
  if (engine) {
    FailKept(engine, kept, E_FAIL, true);
    engine->Release();
  }
}

// Puts the handle back to pending on the given engine. Messages already in the cache are left
// there.
void NodeIdImpl::Validate(Engine* engine) {
  std::lock_guard<std::mutex> g(lock_);
  SetEngine(engine);
  status_.store(0);
}

void NodeIdImpl::Detach() {
  // Declared before the lock guard and so destroyed after it: the payloads and extensions are
  // freed with lock_ already released. Unlike Invalidate, no request handler is ended.
  std::vector<Cache> dropped;
  std::lock_guard<std::mutex> g(lock_);
  dropped.swap(cache_);
  SetEngine(nullptr);
  status_.store(2);
}

int NodeIdImpl::Close(bool reduced) {
  JSON::JOStream message;
  message.Add("_", "closeId");
  if (reduced) message.Add("reduced", true);
  NodePoolImpl* pool = nullptr;
  Client client;
  std::vector<Cache> kept;
  Engine* engine = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Only a handle still pending or connected yields a pool. A second Close therefore leaves pool
    // null and returns E_FAIL without another "closeId".
    if (StatusNoLock() != 2) {
      pool = client_->GetPool();
      client = client_;
    }
    // Kept sends of a handle closed on purpose are discarded, never sent;
    // their requests end at once, aborted.
    kept.swap(cache_);
    if (engine_ && !kept.empty()) {
      engine = engine_;
      engine->AddRef();
    }
    // Set before closeId is called, so sends arriving meanwhile are refused. reduced_ is
    // remembered for the Close overload without argument.
    status_.store(2);
    reduced_.store(reduced);
  }
  if (engine) {
    FailKept(engine, kept, E_ABORT, false);
    engine->Release();
  }
  if (!pool) return E_FAIL;
  const auto& o = ops();
  if (!o.closeId) return E_FAIL;
  // Called without lock_, because closeId receives this handle and may query it.
  return o.closeId(*pool, *this, client, message);
}

int NodeIdImpl::OnStatusChange(StatusCallback callback) {
  std::lock_guard<std::mutex> g(lock_);
  // A callback is accepted only while the handle reads closed, thus before a selection starts. The
  // Ecmascript variant below accepts one in any state.
  if (StatusNoLock() != 2) return E_FAIL;
  statusCallback_ = std::move(callback);
  return S_OK;
}

int NodeIdImpl::OnStatusChangeForEcmascript(StatusCallback callback) {
  std::lock_guard<std::mutex> g(lock_);
  statusCallback_ = std::move(callback);
  return 0;
}

int NodeIdImpl::UnregisterOnStatusChange() {
  std::lock_guard<std::mutex> g(lock_);
  statusCallback_ = nullptr;
  return 0;
}

StatusCallback NodeIdImpl::GetOnStatusChange() const {
  std::lock_guard<std::mutex> g(lock_);
  return statusCallback_;
}

void NodeIdImpl::OnStatusChange(const std::string& poolName) {
  StatusCallback callback;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copied so that it runs without lock_: a callback asking for the status would otherwise block
    // on the mutex its own thread holds. The NodeId built for the call also keeps the handle alive
    // until the callback returns.
    callback = statusCallback_;
    if (StatusNoLock() == 2) statusCallback_ = nullptr;
  }
  if (callback) callback(NodeId(this), StringView(poolName));
}

void NodeIdImpl::SetAuthenticationCb(AuthenticationCallback&& callback) {
  std::lock_guard<std::mutex> g(lock_);
  authenticationCallback_ = std::make_unique<AuthenticationCallback>(std::move(callback));
}

AuthenticationCallback NodeIdImpl::GetAuthenticationCb() const {
  std::lock_guard<std::mutex> g(lock_);
  // An empty function tells the caller that no authentication callback was set.
  return authenticationCallback_ ? *authenticationCallback_ : AuthenticationCallback();
}

void NodeIdImpl::SetDeadline(double deadline) {
  std::lock_guard<std::mutex> g(lock_);
  deadline_ = deadline;
}

double NodeIdImpl::GetDeadline() const {
  std::lock_guard<std::mutex> g(lock_);
  return deadline_;
}

int NodeIdImpl::SendId(const Client& hypervisor, const std::string& pool, const Criterion& criterion,
                       const ChannelInfos& onBehalf, const TraceContext& trace) {
  std::lock_guard<std::mutex> g(lock_);
  if (!engine_) return E_FAIL;
  JSON::JOStream message;
  message.Add("_", "id?");
  message.Add("pool", pool);
  // The criterion travels with the request because the hypervisor's answer is matched to the
  // selection by it.
  Constraint::Serialize(criterion, message);
  if (!onBehalf.IsEmpty() && !hypervisor->IsWebSocket()) message.Add("onBehalf", onBehalf.OnBehalfStream());
  return engine_->SendText(hypervisor, message.ToMessage(), SendOptions(-1, Interruption::none, trace));
}

// Takes pool and id under the lock, then writes outside it. A handle that is not connected gives
// E_FAIL with nothing written. The order is fixed by readNodeId: hypervisor uid, pool name, then
// the client id as two 32-bit numbers.
int NodeIdImpl::Serialize(BinaryWriter& out) const {
  NodePoolImpl* pool = nullptr;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (StatusNoLock() == 1) {
      pool = client_->GetPool();
      id = client_->Get();
    }
  }
  const auto& o = ops();
  if (!pool || !o.writeHypervisorInfo) return E_FAIL;
  o.writeHypervisorInfo(*pool, out);
  ClientId::Serialize(out, id);
  return S_OK;
}

std::size_t NodeIdImpl::CacheSize() const {
  std::lock_guard<std::mutex> g(lock_);
  return cache_.size();
}

NodeId& NodeId::operator=(const NodeId& o) {
  if (this == &o) return *this;
  NodeIdImpl* fresh = o.Acquire();
  // The exchange gives the old pointer to exactly one thread, so it is released once even when two
  // threads assign to this NodeId.
  if (NodeIdImpl* old = impl_.exchange(fresh)) old->Release();
  return *this;
}

// Takes over the reference without touching its count and leaves o holding null. Such a NodeId can
// be destroyed or assigned to, but the other methods would dereference the null.
NodeId& NodeId::operator=(NodeId&& o) noexcept {
  if (this == &o) return *this;
  if (NodeIdImpl* old = impl_.exchange(o.impl_.exchange(nullptr))) old->Release();
  return *this;
}

int NodeId::OnStatusChange(std::function<void(const NodeId&, const ZULUnicodeString&)> callback) {
  // Tested before wrapping: the lambda below would be a non-empty callback around an empty
  // function, and calling it would throw.
  if (!callback) return OnStatusChange(StatusCallback());
  return OnStatusChange([cb = std::move(callback)](const NodeId& id, const StringView& pool) {
    cb(id, ZULUnicodeString(pool.Data(), pool.Size()));
  });
}

bool operator==(const ChannelId& a, const NodeId& b) { return a == b.ToChannelId(); }

}  // namespace QZ
