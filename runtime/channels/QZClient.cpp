/*
 * Keeps the list of an engine's connections and the shared, reference-counted record behind each
 * of them. A transport enters through Clients::Add, Clients::Name can bind its record to the id
 * its peer claims, and the I/O loop reads it through Clients::Listen until the transport reports
 * its end. A record that is no longer open stays listed, with sends and reads doing nothing, until
 * Remove or Clients::Close takes it out. Lookups return counted handles, so a record can outlive
 * its place in the list. Locks nest in one order: the list's, the names', then a single record's.
 */
#include "runtime/transport/QZReadiness.h"
#include "runtime/channels/QZClient.h"

#include <algorithm>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/pools/QZMultiplexer.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/transport/QZIPC.h"

namespace QZ {

bool ClientId::Exist(const JSON::JIStream& m) { return m.Exist("hypervisorId") && m.Exist("id"); }

std::uint64_t ClientId::From(const JSON::JIStream& m) {
  return From(static_cast<int>(m.ReadInt64("hypervisorId")), static_cast<int>(m.ReadInt64("id")));
}

// The message gives only the id; the upper 32 bits come from client. Client 0x0000000700000004 and
// id 9 give 0x0000000700000009. Without the unsigned 32-bit cast, an id of -1 would set all the
// upper bits too.
std::uint64_t ClientId::From(const JSON::JIStream& m, const Client& client) {
  return (client->Get() & 0xFFFFFFFF00000000ull) | static_cast<std::uint32_t>(m.ReadInt64("id"));
}

// The tag in bits 56-63 is not written, because GetHypervisorId masks to 24 bits, so these two
// numbers alone do not rebuild a tagged value.
void ClientId::Serialize(BinaryWriter& out, std::uint64_t value) {
  out.WriteInt32(GetHypervisorId(value));
  out.WriteInt32(GetId(value));
}

void ClientId::Serialize(JSON::JOStream& out, std::uint64_t value) {
  out.Add("hypervisorId", GetHypervisorId(value));
  out.Add("id", GetId(value));
}

int ClientId::GetAutoId() {
  static std::atomic<int> counter{0};
  return counter.fetch_add(1) + 1;
}

namespace {

// Starts at 1, which leaves serial 0 to mark a channel id without a record in Clients::Find.
// Relaxed order is enough, since only uniqueness counts.
std::uint64_t nextSerial() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ClientImpl::ClientImpl() : serial_(nextSerial()), id_(ClientId::From(0, -1)), state_(1) {}
ClientImpl::ClientImpl(std::uint64_t id, IPC* transport)
    : serial_(nextSerial()), transport_(transport), id_(id), state_(0) {}
ClientImpl::~ClientImpl() {
  delete transport_;
  delete connectionInfos_;
}

bool ClientImpl::IsFromHypervisor(const Client& other) const {
  // The tag is dropped before the comparison: a client with hypervisor id 7 and id 4 matches only
  // the value 0x00000007FFFFFFFE, whatever its own tag.
  return other->Get() == ClientId::From(ClientId::GetHypervisorId(Get()), -2);
}

void ClientImpl::Set(std::uint64_t id, const UniqueName& name, const NodeUid& own) {
  // Keeps the two uids consistent with each other for GetUniqueName. Get() reads the id without
  // this lock, so another thread can see the new id while the uids are still the old ones.
  std::lock_guard<std::mutex> g(lock_);
  id_.store(id);
  channelUid_ = name.GetChannelUid();
  peerUid_ = name.GetPeerUid(own);
}

void ClientImpl::SetChannelUid(const ChannelUid& uid) {
  std::lock_guard<std::mutex> g(lock_);
  channelUid_ = uid;
}

ChannelUid ClientImpl::GetChannelUid() const {
  std::lock_guard<std::mutex> g(lock_);
  return channelUid_;
}

std::optional<NodeUid> ClientImpl::GetPeerUid() const {
  std::lock_guard<std::mutex> g(lock_);
  return peerUid_;
}

UniqueName ClientImpl::GetUniqueName(const NodeUid& own) const {
  std::lock_guard<std::mutex> g(lock_);
  return UniqueName::From(channelUid_, own, peerUid_);
}

void ClientImpl::PrepareGranting(ConnectionInfos* infos) {
  // Handing in the infos already held must not delete them, or the record would keep a dangling
  // pointer.
  if (infos == connectionInfos_) return;
  delete connectionInfos_;
  connectionInfos_ = infos;
}

void ClientImpl::Grant(ConnectionInfos* infos) {
  granted_ = true;
  PrepareGranting(infos);
}

void ClientImpl::Ungrant() {
  granted_ = false;
  delete connectionInfos_;
  connectionInfos_ = nullptr;
}

void ClientImpl::Close() {
  int expected = 0;
  // Only the call that moves the state from open to closed closes the transport, so repeated calls
  // close it once and a rejected client stays rejected.
  if (state_.compare_exchange_strong(expected, 1) && transport_) transport_->Close();
}

// Leaves the state open, so the next Listen still reaches the transport and can report its end to
// the node; after Close() that Listen would return at once.
void ClientImpl::DirtyClose() {
  if (transport_) transport_->Close();
}

void ClientImpl::Reject() {
  int expected = 0;
  if (state_.compare_exchange_strong(expected, 2) && transport_) transport_->Close();
  // A failed exchange stored the actual state in expected, hence the reset. This second try turns
  // a closed client into a rejected one and closes its transport again; if the first try
  // succeeded, the state is 2 and nothing happens.
  expected = 1;
  if (state_.compare_exchange_strong(expected, 2) && transport_) transport_->Close();
}

bool ClientImpl::Send(Output& output) {
  if (state_.load() != 0 || !transport_) return true;
  return transport_->Send(output);
}

bool ClientImpl::SendAtOnce(Output& output) {
  if (state_.load() != 0 || !transport_) return true;
  return transport_->SendAtOnce(output);
}

void ClientImpl::Listen(Engine& engine, NodeInterpreter& interpreter, const Client& self, double now) {
  if (state_.load() != 0 || !transport_) return;
  // False means the connection goes on; true ends it, and the node is told below.
  if (!transport_->Listen(engine, self, interpreter, now)) return;
  int expected = 0;
  // Fails when Close or Reject changed the state during the read; the node is told all the same.
  // The state is now nonzero either way, so later passes return at the top and do not repeat the
  // message.
  if (state_.compare_exchange_strong(expected, 1)) transport_->Close();
  static const char kClosed[] = "{\"_\":\"clientClosed\"}";
  engine.PushInput(self, toHeader(false, 1), toBinary(kClosed, sizeof kClosed - 1), nullptr, &interpreter);
  interpreter.IO_ClientClosed(self);
}

// Without a transport a client counts as local and as having spoken, has no handles (-1) and
// reports no waiting input, so it does not hold up the idle wait.
bool ClientImpl::IsLocal() const { return transport_ ? transport_->IsLocal() : true; }
bool ClientImpl::SharesMemory() const { return transport_ && transport_->SharesMemory(); }
bool ClientImpl::IsWebSocket() const { return transport_ && transport_->IsWebSocket(); }
bool ClientImpl::HasSpoken() const { return !transport_ || transport_->HasSpoken(); }
int ClientImpl::GetSocketHandle() const { return transport_ ? transport_->GetSocketHandle() : -1; }
int ClientImpl::GetWaitHandle() const { return transport_ ? transport_->GetWaitHandle() : -1; }
int ClientImpl::GetReadHandle() const {
  return state_.load() == 0 && transport_ ? transport_->GetReadHandle() : -1;
}
bool ClientImpl::ArmWakeup() { return !transport_ || transport_->ArmWakeup(); }
void ClientImpl::DisarmWakeup() {
  if (transport_) transport_->DisarmWakeup();
}
std::string ClientImpl::GetIP() const { return transport_ ? transport_->GetIP() : std::string(); }
void ClientImpl::SetIP(const std::string& address) {
  if (transport_) transport_->SetIP(address);
}
void ClientImpl::Ping() {
  if (transport_) transport_->Ping();
}
double ClientImpl::LastPong() const { return transport_ ? transport_->LastPong() : 0.0; }
void ClientImpl::Register(int handle) {
  if (transport_) transport_->Register(handle);
}

Client::Client() : impl_(new ClientImpl()) {}
Client::Client(std::uint64_t id, IPC* transport) : impl_(new ClientImpl(id, transport)) {}

Client& Client::operator=(const Client& other) {
  if (impl_ != other.impl_) {
    if (other.impl_) other.impl_->AddRef();
    if (impl_) impl_->Release();
    impl_ = other.impl_;
  }
  return *this;
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    // If both handles share a record, its count drops from 2 to 1 and this handle takes over the
    // other's reference. The moved-from handle is null and fit only for assignment or destruction.
    if (impl_) impl_->Release();
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

Client Client::Internal() { return Client(ClientId::From(0, -3), nullptr); }

void Client::PrepareGranting(const std::string& text) { impl_->PrepareGranting(new ConnectionInfos(text)); }

void Clients::Add(const Client& client) {
  std::lock_guard<std::mutex> g(lock_);
  clients_.push_back(client);
  if (IPC* t = client->GetTransport()) t->Register(registration_);
}

Client Clients::Add(IPC* transport) {
  Client c(0, transport);
  Add(c);
  return c;
}

void Clients::Remove(const Client& client) {
  std::lock_guard<std::mutex> g(lock_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  std::lock_guard<std::mutex> n(namesLock_);
  const auto it = named_.find(client->Get());
  // The id may have passed to a newer connection after this one closed; that entry must stay.
  if (it != named_.end() && it->second == client) named_.erase(it);
}

Client Clients::Find(std::uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_)
    if (c->IsEqual(id)) return c;
  return Client();
}

// The visitor returns true to stop. It runs under the list's lock, which is not recursive, so it
// must not call methods that take it.
void Clients::Visit(const std::function<bool(Client&)>& visitor) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_)
    if (visitor(c)) break;
}

Client Clients::Find(const ChannelId& channel) {
  if (channel.GetSerial() == 0) return Find(channel.GetId());
  return FindSerial(channel.GetSerial());
}

Client Clients::FindSerial(std::uint64_t serial) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_)
    if (c->GetSerial() == serial) return c;
  return Client();
}

Client Clients::FindGiven(std::uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  Client named;  // a default client: none yet
  bool found = false;
  for (auto& c : clients_) {
    if (!c->IsEqual(id)) continue;
    if (!c->IsPeerNamed()) return c;
    // The first named match is kept unless it is closed and a later one is open: closed A, then
    // open B gives B. The walk goes on because a client its peer did not name still wins.
    if (!found || (named->IsClosed() && !c->IsClosed())) named = c;
    found = true;
  }
  return named;
}

Client Clients::FindRemoved(std::uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  const Client* earliest = nullptr;
  for (auto& c : clients_) {
    if (!c->IsEqual(id)) continue;
    if (!c->IsPeerNamed()) return c;
    if (!earliest) earliest = &c;
  }
  return earliest ? *earliest : Client();
}

bool Clients::Name(const Client& client, std::uint64_t id, const UniqueName& name, const NodeUid& own) {
  // Held from the check to the insertion, so two peers claiming one id at once cannot both
  // succeed.
  std::lock_guard<std::mutex> n(namesLock_);
  const auto held = named_.find(id);
  if (held != named_.end() && held->second != client && !held->second->IsClosed()) return false;
  if (client->IsPeerNamed()) {
    // Must run before Set, while Get() still gives the old id; otherwise the old entry would keep
    // that id claimed.
    const auto previous = named_.find(client->Get());
    if (previous != named_.end() && previous->second == client) named_.erase(previous);
  }
  client->Set(id, name, own);
  client->peerNamed_.store(true);
  named_[id] = client;
  return true;
}

Client Clients::Find(const ChannelUid& uid) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_)
    if (c->GetChannelUid() == uid) return c;
  return Client();
}

Client Clients::GetClientFromPool(NodePoolImpl* pool) {
  std::lock_guard<std::mutex> g(lock_);
  return GetClientFromPoolNoLock(pool);
}

// The caller must already hold GetLock(); the first match in order of connection wins.
Client Clients::GetClientFromPoolNoLock(NodePoolImpl* pool) {
  for (auto& c : clients_)
    if (c->GetPool() == pool && c->CanUseForBalancing()) return c;
  return Client();
}

int Clients::Broadcast(NodeImpl& node, NodePoolImpl* pool, const Binary& payload, Multiplexer& multiplexer) {
  if (node.IsStopped()) return 0;
  return Broadcast(node.GetMySelfId(), pool, payload, multiplexer);
}

int Clients::Broadcast(std::uint64_t ownId, NodePoolImpl* pool, const Binary& payload, Multiplexer& multiplexer) {
  Results* results = multiplexer.GetResults();
  Engine* engine = results ? getImpl(*results)->GetEngine() : nullptr;
  if (!engine || !pool) return 0;
  const SendOptions options(-1, Interruption::none, TraceContext::none);
  int sent = 0;
  // The whole walk holds the lock: a send only registers a request id and
  // queues an output (a local peer's input path never looks at this list
  // for a request), so no client joins or leaves half-way through.
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_) {
    if (c->GetPool() != pool || !c->IsValid() || c->IsClosed() || c->IsEqual(ownId)) continue;
    // A negative result means no request went out, so it is not counted.
    if (multiplexer.SendBinary(NodeId(*engine, c), payload, options) >= 0) ++sent;
  }
  return sent;
}

std::vector<ChannelId> Clients::TakeDisconnectCallbacks(Engine& engine) {
  std::vector<ChannelId> ids;
  std::lock_guard<std::mutex> g(lock_);
  for (auto* list : {&departed_, &clients_})
    for (auto& c : *list)
      if (c->NeedDisconnectCallback()) {
        ids.emplace_back(&engine, c->Get(), c->GetChannelUid(), c->GetSerial());
        c->SetDisconnectCallback(false);
      }
  departed_.clear();
  return ids;
}

// Skips both the given record and any other record with the same id. Closed clients still in the
// list count as connected.
bool Clients::AreOtherClientsConnected(const Client& client, std::uint64_t id) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_)
    if (!c->IsHypervisor() && c != client && !c->IsEqual(id)) return true;
  return false;
}

bool Clients::CanClose() {
  std::lock_guard<std::mutex> g(lock_);
  for (auto& c : clients_)
    if (!c->IsHypervisor() && !c->CanClose()) return false;
  return true;
}

void Clients::AddReadHandles(Readiness& readiness) {
  std::lock_guard<std::mutex> g(lock_);
  // Closed clients are added too, with handle -1, so that the entries stay in step with the walk
  // in Listen.
  for (auto& c : clients_) readiness.Add(c.operator->(), c->GetReadHandle());
}

void Clients::Listen(Engine& engine, NodeInterpreter& interpreter, double now, const Readiness* readiness) {
  // Held for the whole pass, so nothing called from a client's Listen may take this lock again on
  // the same thread.
  std::lock_guard<std::mutex> g(lock_);
  std::size_t cursor = 0;
  for (auto& c : clients_) {
    if (readiness && !readiness->MayHaveWork(cursor, c.operator->())) continue;
    // What one peer delivered in this pass wakes the compute thread once.
    Inputs::Burst burst(engine.GetInputs());
    c->Listen(engine, interpreter, c, now);
  }
}

void Clients::Close() {
  std::vector<Client> closing;
  {
    std::lock_guard<std::mutex> g(lock_);
    closing.swap(clients_);
    // The node still hears of these peers when its close is handled later
    // (in callback mode the program handles it after the I/O loop ended).
    for (auto& c : closing)
      if (c->NeedDisconnectCallback()) departed_.push_back(c);
    std::lock_guard<std::mutex> n(namesLock_);
    named_.clear();
  }
  // Runs outside the locks; the local handles keep the records alive until their transports are
  // closed.
  for (auto& c : closing) c->Close();
}

std::size_t Clients::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return clients_.size();
}

bool Clients::ArmWakeups(std::vector<int>& out) {
  std::lock_guard<std::mutex> g(lock_);
  bool quiet = true;
  for (auto& c : clients_)
    if (!c->IsClosed()) {
      int h = c->GetWaitHandle();
      if (h >= 0) out.push_back(h);
      // The walk goes on after a client with waiting input, so every open client is asked to arm
      // and DisarmWakeups is needed whatever the result.
      if (!c->ArmWakeup()) quiet = false;
    }
  return quiet;
}

void Clients::DisarmWakeups() {
  std::lock_guard<std::mutex> g(lock_);
  // Includes clients that closed after they were armed.
  for (auto& c : clients_) c->DisarmWakeup();
}

}  // namespace QZ
