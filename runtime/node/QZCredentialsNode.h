// The framework node "qz.local.credentials" that asks its hypervisor for the
// CAS service secret the hypervisor holds.  The hypervisor answers only a
// node of this pool; the answer never leaves this node (no log, no monitor).
#pragma once

#include <mutex>
#include <string>

#include "foundation/QZResult.h"
#include "runtime/node/QZNode.h"

namespace QZ {

class ContextImpl;

class CredentialsNode : public Node {
public:
    static constexpr const char* kPool = "qz.local.credentials";
    // How long the hypervisor's answer is waited for.
    static constexpr int kWaitMs = 10000;

    CredentialsNode();
    // Stops and joins the node.
    ~CredentialsNode() override;

    // One request {"_":"secret?"} from a node of this pool started in context
    // for the call: the result of the waiting send (S_OK when answered, E_FAIL
    // without hypervisor or when the node cannot start), the answer's "name"
    // and "key", and whether the answer was an empty JSON object.  Blocks the
    // calling thread at most kWaitMs once the node runs; any thread but a
    // node's compute thread.
    static HRESULT RequestSecret(ContextImpl& context, std::string& name, std::string& key, bool& emptyAnswer);

    // The hypervisor's answer (compute thread).
    int OnText(const StringView& message, Channel& channel) override;

private:
    std::mutex lock_;  // guards the answer below (compute thread writes, requester reads)
    bool answered_ = false;
    bool empty_ = false;
    std::string name_;
    std::string key_;
};

}  // namespace QZ
