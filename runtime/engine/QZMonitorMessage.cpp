/*
 * Turns engine traffic into JSON records and sends them through one handle on the monitor node.
 * Start must first validate the handle and select its node. The send and receive hooks put a
 * number in the message's header, and the begin and end hooks read it back from there, so that the
 * records of one message share a uniqueId. The records are built without a lock; SendRecord takes
 * it only to send.
 */
#include "runtime/engine/QZMonitorMessage.h"

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/tracing/QZTraceContext.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/pools/QZCriterion.h"

namespace QZ {
namespace {

void addTime(JSON::JOStream& r) {
  std::uint32_t sec = 0, usec = 0;
  getCurrentTime(sec, usec);
  r.Add("sec", sec);
  r.Add("usec", usec);
}

// The low 32 bits of the header read as a signed number, which the receive, begin and end records
// give as uniqueId.
int word(std::uint64_t header) { return static_cast<int>(static_cast<std::uint32_t>(header)); }

}  // namespace

MonitorMessage::MonitorMessage() : monitorId_(new NodeIdImpl()) {}
MonitorMessage::~MonitorMessage() { monitorId_->Release(); }

void MonitorMessage::Detach() { monitorId_->Detach(); }

bool MonitorMessage::IsActive() const { return monitorId_->IsValid(); }

int MonitorMessage::Start(Engine& engine, NodePoolImpl* pool, const Client& hypervisor) {
  if (monitorId_->IsValid()) return S_OK;
  monitorId_->Validate(&engine);
  // The pool is attached through a placeholder client before the selection starts, as the real
  // client is not known yet.
  monitorId_->PreSetClient([&] {
    Client placeholder;
    placeholder->SetPool(pool);
    return placeholder;
  }());
  Criterion criterion = Criterion::OnlyMyHypervisor();
  const auto& ops = NodeIdImpl::GetPoolOperations();
  // Without a pool or a registered select operation, the request still goes to the hypervisor,
  // with the same criterion.
  if (pool && ops.select) ops.select(*pool, *monitorId_, criterion);
  return monitorId_->SendId(hypervisor, kPool, criterion, ChannelInfos::none, TraceContext::none);
}

void MonitorMessage::SendRecord(const JSON::JOStream& record, const Binary* payload) {
  std::lock_guard<std::mutex> g(lock_);
  // Goes out by NoMonitorSend, since a monitored send would call for a record of the record.
  monitorId_->NoMonitorSend(toHeader(false), record.ToMessage());
  // The copy travels as binary whatever the payload's own kind.
  if (payload) monitorId_->NoMonitorSend(toHeader(true), *payload);
}

void MonitorMessage::MonitorSend(const Client& to, std::uint64_t& header, const Binary& payload) {
  if (!Header::canMonitor(header)) return;
  // fetch_add returns the old count, so the first message sent gets 1.
  const int w = count_.fetch_add(1) + 1;
  header = Header::addMonitor(header, w);
  JSON::JOStream r;
  r.Add("eventId", Header::id(header));
  r.Add("headerType", Header::type(header));
  ClientId::Serialize(r, to->Get());
  r.Add("isBinary", Header::isBinary(header));
  if (NodePoolImpl* pool = to->GetPool()) {
    const auto& ops = NodeIdImpl::GetPoolOperations();
    if (ops.name) r.Add("pool", ops.name(*pool));
  }
  addTime(r);
  r.Add("type", 0);
  r.Add("uniqueId", w);
  SendRecord(r, &payload);
}

void MonitorMessage::MonitorReceive(const Client& from, std::uint64_t& header, const Binary& payload) {
  if (!Header::canMonitor(header)) return;
  // A number given by the sender is kept. Otherwise the complement makes it negative, apart from
  // the positive ones of sends: with count_ at 4, a send gets 5 but a receive gets -5.
  if (!Header::isMonitoring(header)) header = Header::addMonitor(header, ~count_.fetch_add(1));
  JSON::JOStream r;
  r.Add("eventId", Header::id(header));
  r.Add("headerType", Header::type(header));
  ClientId::Serialize(r, from->Get());
  r.Add("isBinary", Header::isBinary(header));
  r.Add("receptionSize", static_cast<unsigned long long>(getReceptionSize(payload)));
  addTime(r);
  r.Add("type", 1);
  r.Add("uniqueId", word(header));
  SendRecord(r, &payload);
}

void MonitorMessage::MonitorOnBegin(const Client& from, std::uint64_t header) {
  if (!Header::canMonitor(header)) return;
  // Type 8 messages are recorded only once their client is closed; MonitorOnEnd applies the same
  // test.
  if (Header::type(header) == 8 && !from->IsClosed()) return;
  JSON::JOStream r;
  ClientId::Serialize(r, from->Get());
  addTime(r);
  r.Add("type", 2);
  r.Add("uniqueId", word(header));
  SendRecord(r, nullptr);
}

void MonitorMessage::MonitorOnEnd(const Client& from, std::uint64_t header, int rc) {
  if (!Header::canMonitor(header)) return;
  if (Header::type(header) == 8 && !from->IsClosed()) return;
  JSON::JOStream r;
  ClientId::Serialize(r, from->Get());
  r.Add("hresult", rc);
  addTime(r);
  r.Add("type", 3);
  r.Add("uniqueId", word(header));
  SendRecord(r, nullptr);
}

// Belongs to no message, hence no uniqueId.
void MonitorMessage::Monitor(const std::string& text, int rc) {
  JSON::JOStream r;
  r.Add("hresult", rc);
  r.Add("message", text);
  addTime(r);
  r.Add("type", 4);
  SendRecord(r, nullptr);
}

// The caller passes the message's number, which ties this size to its other records.
void MonitorMessage::MonitorCompressedSize(std::size_t size, int uniqueId) {
  JSON::JOStream r;
  r.Add("compressedSize", static_cast<std::uint32_t>(size));
  r.Add("type", 5);
  r.Add("uniqueId", uniqueId);
  SendRecord(r, nullptr);
}

}  // namespace QZ
