// How a program starts its nodes and keeps them: each node starts
// asynchronously in one context under this launcher, which can wait until
// all have ended and deletes them when it is destroyed.
#pragma once

#include "runtime/context/QZContext.h"

namespace QZ {

class BlockedNode;
class CallbackNode;
class Node;

// Launch, Unblock and WaitAll from any thread; the destructor from a thread
// that is not one of the nodes' own.
class NodesLauncher {
public:
    explicit NodesLauncher(const Context& context);
    // Stops, joins and deletes every node launched here.
    ~NodesLauncher();
    NodesLauncher(const NodesLauncher&) = delete;
    NodesLauncher& operator=(const NodesLauncher&) = delete;

    // Starts node; on failure the node is deleted and the answer is false.
    // True also when the node was already started.
    bool Launch(Node& node);
    // Only true: a blocked node starts with Unblock.
    bool Launch(BlockedNode& node);
    // Starts a blocked node; its start result.  Not deleted on failure.
    int Unblock(BlockedNode& node);
    // Starts node without compute thread; on failure the node is deleted.
    bool Launch(CallbackNode& node);
    // Blocks until every node launched here has ended; 0.
    int WaitAll();

    const Context& GetContext() const { return context_; }

private:
    Context context_;
};

}  // namespace QZ
