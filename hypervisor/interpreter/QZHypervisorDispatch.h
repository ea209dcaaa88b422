// The routing of every message that reaches a hypervisor: the guards, the
// table of keys with the senders that may send each, and their handlers.
// A message's handler is found from its key in this one table.
#pragma once

#include <cstddef>
#include <string>

namespace JSON {
class JIStream;
}

namespace QZ {

class Channel;
class Client;
class HypervisorInterpreter;
class StringView;

class HypervisorDispatch {
 public:
  // Which senders reach a row, in the order the rows are offered:
  // kInternal: only the hypervisor's own engine (its start-up, periodic
  //   work, timers, and what its own nodes and children hand to the engine);
  //   from any other sender the key is refused;
  // kLocal: local senders that are not hypervisor links (the own engine,
  //   in-process nodes, the tools of this host);
  // kNoWebSocket: senders that are not WebSocket clients (with
  //   authentication on: only local senders, linked hypervisors and granted
  //   peers);
  // kAny: any sender (with authentication on, the reads of the hypervisor's
  //   state only for local senders, linked hypervisors and granted
  //   monitoring peers);
  // kKnownNode: senders that are graph nodes.
  // A refused message is published and answered "ERROR: ...".
  enum Route { kInternal, kLocal, kNoWebSocket, kAny, kKnownNode };
  using Handler = int (*)(HypervisorInterpreter& h, const Client& from, const JSON::JIStream& message,
                          const StringView& text, Channel& channel);
  struct Entry {
    const char* key;
    Route route;
    Handler handler;  // null: handled by a part of the hypervisor not available yet
  };

  // Texts longer than this from a WebSocket client are refused.
  static constexpr std::size_t kMaxWebSocketText = 65536;

  // OnText of the interpreter (compute thread).
  static int Dispatch(HypervisorInterpreter& h, const Client& from, const StringView& text, Channel& channel);
  static const Entry* Table(std::size_t& count);
  // What a publication says of a message: the text itself from the
  // hypervisor's own engine, else its name and size (a peer's text may
  // carry a ticket).
  static std::string Shown(const Client& from, const StringView& text);
  // The sender is the hypervisor's own engine: its internal client, which
  // no connection can stand for.
  static bool IsOwnEngine(const Client& from);

  struct Handlers;  // the handlers, with the interpreter's access
};

}  // namespace QZ
