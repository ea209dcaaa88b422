// The control messages of a node: the table of their names, who may send
// each, and their handlers.  Everything that reaches a node's compute thread
// and is not an application message is one of them.
#pragma once

#include <cstddef>

namespace JSON {
class JIStream;
}

namespace QZ {

class Channel;
class Client;
class NodeImpl;
class StringView;

// Who may send a control message: the node's hypervisor connection, the
// node's own engine (its timers and the messages the node queues for
// itself), or a peer node (handshake messages, which then act only on the
// peer's own connection).
enum ControlSender : unsigned { kFromHypervisor = 1, kFromEngine = 2, kFromPeer = 4 };

class NodeControl {
public:
    using Handler = int (*)(NodeImpl& node, const Client& from, const JSON::JIStream& message,
                            const StringView& text, Channel& channel);
    struct Entry {
        const char* name;
        unsigned senders;  // ControlSender bits
        Handler handler;
    };

    // Runs the handler of the message's "_" (compute thread).
    static int Dispatch(NodeImpl& node, const Client& from, const StringView& text, Channel& channel);
    // The table, in the order names are compared.
    static const Entry* Table(std::size_t& count);
    // The sender class of a connection (0 when it may send no control message).
    static unsigned SenderOf(const Client& from);

private:
    struct Handlers;  // the handlers, with NodeImpl's access
};

}  // namespace QZ
