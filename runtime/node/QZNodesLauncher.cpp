/*
 * Starts nodes by passing each to ExecuteAsync with the launcher's own address as the mark under
 * which the context later waits for them and deletes them. The launcher keeps no list itself, and
 * a started node must not be deleted by the caller.
 */
#include "runtime/node/QZNodesLauncher.h"

#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

NodesLauncher::NodesLauncher(const Context& context) : context_(context) {}

NodesLauncher::~NodesLauncher() { getImpl(context_)->DeleteNodes(this); }

bool NodesLauncher::Launch(Node& node) {
    NodeImpl* impl = getImpl(node);
    // Only a negative result is a failure; zero and positive results leave the node alive.
    if (impl->ExecuteAsync(*getImpl(context_), impl, this) < 0) {
        deleteNode(node);
        return false;
    }
    return true;
}

bool NodesLauncher::Launch(BlockedNode&) { return true; }

int NodesLauncher::Unblock(BlockedNode& node) {
    NodeImpl* impl = getImpl(node);
    return impl->ExecuteAsync(*getImpl(context_), impl, this);
}

bool NodesLauncher::Launch(CallbackNode& node) {
    if (getImpl(node)->ExecuteAsync(*getImpl(context_), nullptr, this) < 0) {
        deleteNode(node);
        return false;
    }
    return true;
}

int NodesLauncher::WaitAll() {
    getImpl(context_)->WaitAll(this);
    return 0;
}

}  // namespace QZ
