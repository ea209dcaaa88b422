// What a node passes along when it connects directly to another node by
// address (Node::ConnectNode).
#pragma once

#include "foundation/tracing/QZTraceContext.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZChannelInfos.h"

namespace QZ {

struct ConnectOptions {
    // Gives a service URL and ticket when the peer asks this node to
    // authenticate; may be empty.  Handed to the new peer handle.
    AuthenticationCallback authenticationCallback;
    // The user the connection is made for; empty: the node itself.
    ChannelInfos onBehalf{ChannelInfos::none};
    TraceContext traceContext = TraceContext::none;
};

}  // namespace QZ
