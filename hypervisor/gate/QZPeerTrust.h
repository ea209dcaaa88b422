// Which senders the hypervisor trusts as its own host's tools and nodes
// while authentication is on.
#pragma once

#include <string>
#include <string_view>

#include "runtime/channels/QZClient.h"

namespace JSON {
class JIStream;
}  // namespace JSON

namespace QZ {

// A local sender that needs no proof of a user: the hypervisor's own engine,
// a node in this process, or a process of this host that runs as the
// hypervisor's own user or as root (read from the kernel for a socket
// peer).  A process of another user of this host is a peer like a remote
// one.  Any thread; the first question about a socket peer reads the
// kernel's socket tables, later ones a kept answer.
bool isTrustedLocal(const Client& client);

// Whether client must still prove a user before it is served or chosen for
// a request: authentication is on, it has not been granted, and it is a
// WebSocket client, or a peer that is neither a trusted local one, a linked
// hypervisor nor the engine's own client.
bool mustProveUser(const Client& client, bool authentication);

// The address of the other end of client's connection ("" when it has
// none): what a bound per source address counts by.  Any thread.
std::string peerAddress(const Client& client);

// The grid's road, open to a socket (non-WebSocket) peer that proved
// nothing, so that hypervisors of different hosts link, rejoin and repair
// while authentication is on: the link handshake, whose messages carry
// their own proof of the grid's link key; the private address a link
// command asks each participant ("getPrivateIP"); and a "link" request
// with "reverseLink" true, which only makes this hypervisor start a
// handshake with the other one, and which the link command of a
// hypervisor that orders after this one sends it directly.  Nothing else
// passes.
bool isGridRoad(std::string_view key, const JSON::JIStream& message);

}  // namespace QZ
