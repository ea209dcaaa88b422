#include "runtime/engine/QZIOInterpreter.h"

#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZHeader.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZNodeInterpreter.h"
#include "runtime/node/QZSendOptions.h"
#include "runtime/node/QZUniqueName.h"

namespace QZ {
namespace {

const std::uint64_t kRequeue = toHeader(false, 1);  // engine-local type-1 input

StringView textOf(const Binary& body) {
  return StringView(static_cast<const char*>(body.GetData()), body.GetSize());
}

// Messages that act on the engine itself are obeyed only from the engine's
// own internal client or from its hypervisor connection.
bool mayControl(const Client& client) { return client->IsInternal() || client->IsHypervisor(); }

}  // namespace

IOInterpreter::Result IOInterpreter::OnInputImmediate(const Client& client, std::uint64_t header, const Binary& body,
                                                      const Extensions*, Engine& engine,
                                                      NodeInterpreter* interpreter) {
  switch (Header::type(header)) {
    case 2:
      return OnInternalImmediate(client, header, body, engine, interpreter);
    case 7:
      return OnResultsInterruptImmediate(client, header, engine);
    case 11:
      if (!mayControl(client)) return {header, false};  // a peer cannot stop this engine
      return OnHypervisorStopImmediate(body, engine, interpreter);
    case 12:
      return OnHypervisorStopFromNodeImmediate(engine);
    default:
      return {header, true};
  }
}

IOInterpreter::Result IOInterpreter::OnInternalImmediate(const Client& client, std::uint64_t header,
                                                         const Binary& body, Engine& engine,
                                                         NodeInterpreter* interpreter) {
  JSON::JIStream message;
  if (body.GetSize() == 0 || !message.Parse(textOf(body), true)) message = JSON::JIStream();
  const std::string_view name = message.ReadStringView("_").ToStd();
  if (client->IsHypervisor()) {
    if (name == "id?") return OnIdRequestImmediate(client, message, engine);
    return {header, true};
  }
  if (name == "setPool") return OnSetPoolImmediate(client, message, engine);
  if (name == "closeId" || name == "id!" || name == "auth?") return {kRequeue, true};
  // The delayed checks are scheduled by the engine itself; from anyone else
  // they are ordinary messages.
  if (name == "delayedCheckIdRequest" && client->IsInternal()) return OnDelayedCheckIdRequestImmediate(message, engine);
  if (name == "delayedCheckReplyId" && client->IsInternal())
    return OnDelayedCheckReplyIdImmediate(message, engine, interpreter);
  return {header, true};
}

IOInterpreter::Result IOInterpreter::OnResultsInterruptImmediate(const Client& client, std::uint64_t header,
                                                                 Engine& engine) {
  engine.GetInterruptionsHandler().Interrupt(Header::id(header), client->Get());
  return {header, false};
}

IOInterpreter::Result IOInterpreter::OnHypervisorStopImmediate(const Binary& body, Engine& engine,
                                                               NodeInterpreter* interpreter) {
  if (!interpreter) return {Header::empty(), false};
  engine.SetHypervisorStopping();
  JSON::JIStream message;
  if (body.GetSize() != 0) message.Parse(textOf(body), true);
  const unsigned options = message.ReadUnsigned("stopOptions");
  const unsigned delayedTimeout = message.ReadUnsigned("delayedTimeout");
  const bool delayed = (options & 0x10) != 0;  // StopOptions::Delayed
  if (!delayed) {
    // Queued before the engine's own stop, so handled first.
    interpreter->HypervisorStopsNow();
    engine.Stop();
  } else
    interpreter->StopPending(delayedTimeout == 0 ? 1 : delayedTimeout);
  return {Header::empty(), false};
}

IOInterpreter::Result IOInterpreter::OnHypervisorStopFromNodeImmediate(Engine& engine) {
  engine.SetHypervisorStopping();
  return {kRequeue, true};
}

IOInterpreter::Result IOInterpreter::OnIdRequestImmediate(const Client& client, const JSON::JIStream& message,
                                                          Engine& engine) {
  JSON::JOStream check(message);
  check.Add("_", "delayedCheckIdRequest");
  engine.AddDelayedEvent("delayedCheckIdRequest", 0, Input::CreateInternalImmediate(check.ToMessage()),
                         getCurrentTime() + 60);
  JSON::JOStream answer(message);
  answer.Add("_", "id!");
  engine.PushOutput(client, toHeader(false), answer.ToMessage());
  return {Header::empty(), false};
}

IOInterpreter::Result IOInterpreter::OnSetPoolImmediate(const Client& client, const JSON::JIStream& message,
                                                        Engine& engine) {
  std::uint64_t id = ClientId::From(message);
  UniqueName name = UniqueName::From(message);
  // A peer without hypervisor on a connection not identified yet gets a
  // locally generated id, and this engine is the other party of its name.
  if (ClientId::GetHypervisorId(id) == 0xFFFFFF && client->GetChannelUid() == ChannelUid::undefined) {
    id = ClientId::From(0xFFFFFF, ClientId::GetAutoId());
    name = UniqueName(name.GetChannelUid(), engine.GetUid());
  }
  // A peer names itself only with a peer id: the negative ids stand for the
  // hypervisor link and the engine itself, which may steer the node.
  if (ClientId::GetId(id) < 0) return {kRequeue, true};
  // An id that another open connection claimed first stays with it: the
  // handler then finds this connection unnamed and refuses its "setPool".
  engine.GetClients().Name(client, id, name, engine.GetUid());
  return {kRequeue, true};
}

IOInterpreter::Result IOInterpreter::OnDelayedCheckIdRequestImmediate(const JSON::JIStream& message, Engine& engine) {
  const Client found = engine.FindClient(UniqueName::From(message).GetChannelUid());
  if (!found->IsValid()) {
    JSON::JOStream removed(message);
    removed.Add("_", "connectionRemoved");
    engine.SendText(engine.FindClient(ClientId::From(0, -2)), removed.ToMessage(), SendOptions());
  }
  return {Header::empty(), false};
}

IOInterpreter::Result IOInterpreter::OnDelayedCheckReplyIdImmediate(const JSON::JIStream& message, Engine& engine,
                                                                    NodeInterpreter* interpreter) {
  if (!interpreter) return {Header::empty(), false};
  const ChannelUid uid = UniqueName::From(message).GetChannelUid();
  Client found = engine.FindClient(uid);
  if (found->IsValid() && !found->IsClosed() && !found->GetPeerUid()) {
    interpreter->PublishError("aborts connection " + uid.ToString() +
                              " as it is doesn't received handshake after timeout");
    interpreter->RejectClient(found);
  }
  return {Header::empty(), false};
}

}  // namespace QZ
