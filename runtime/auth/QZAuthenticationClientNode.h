// The node through which a node (or a hypervisor) reaches the authentication
// node: it sends ticket validations and registry look-ups, and hands the
// answers made on behalf of a peer to its owner's engine as internal messages
// ("authenticationAnswer", "registryAnswer"), so that the owner handles them
// on its own compute thread like any other message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/binary/QZStringView.h"
#include "foundation/ids/QZUrl.h"
#include "runtime/channels/QZClient.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZNode.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class Channel;
class Client;
class ContextImpl;
class Engine;

class AuthenticationClientNode : public Node {
public:
    // Seconds before a pool selection that ended without reaching an
    // authentication node is made again.
    static constexpr double kRetryDelaySeconds = 1.0;

    // parent: the owner's engine that receives the answers (may be null: then
    // every answer is kept for a blocking request).
    AuthenticationClientNode(const std::string& name, Engine* parent);
    // Stops the node and joins its threads.
    ~AuthenticationClientNode() override;

    // Starts the node in the context and connects it to the authentication
    // node at url, or, when url is empty, to a node of the pool
    // "qz.local.authentication" of this node's own hypervisor.  A link made
    // by pool is selected again whenever it closes; a link made by address
    // is not.  The result is that of the start.
    int Start(ContextImpl& context, const Url& url);
    // True once the link to the authentication node is established.
    bool IsReady() const;
    Engine* GetParentEngine() const { return parent_; }
    void PublishError(const std::string& text);

    // Sends a validation on behalf of client without waiting; its answer
    // comes back as "authenticationAnswer".  True when sent (or kept until
    // the link is established).
    bool ProxyValidate(const Client& client, const std::string& tollbayURL, const std::string& serviceURL,
                       const std::string& serviceTicket, int timeoutMs);
    // Asks the registry for the URL of service for tenant.  async: on behalf
    // of client, answered as "registryAnswer" (true when sent); otherwise waits
    // up to timeoutSeconds and sets url (true when one was found).
    bool RetrieveServicesURL(const std::string& registryURL, const std::string& tenant, const std::string& service,
                             double timeoutSeconds, std::string& url, const Client& client, const std::string& pool,
                             bool async, const JSON::JIStream& createNode);

    // Stops following the link's status: a link made by pool that closes
    // from now on is not selected again.
    void UnregisterOnStatusChange();

    int OnText(const StringView& message, Channel& channel) override;

private:
    // Key, inside the echoed "createNode" object, of a blocking request's serial number.
    static constexpr const char* kSerialKey = "authClientRequest";

    // Makes a new link (state lock held).
    void connect();
    // The link selected by pool changed status (any node thread).
    void onLinkStatus(const NodeId& link);
    // Queues one request on the link; false when it is closed or the node stopped.
    bool send(const JSON::JOStream& request);
    NodeId link() const;

    // Lifecycle lock before state lock.
    mutable std::mutex lifecycle_;  // taken to end the node and to react to the link's status
    bool stopping_ = false;         // under lifecycle_: no new link from now on
    mutable std::mutex state_;      // guards the fields below
    std::condition_variable answered_;
    NodeId link_;                   // this node's connection to the authentication node
    std::string lastAnswer_;        // the answer to the blocking request under way
    bool hasAnswer_ = false;
    std::uint64_t serial_ = 0;      // last blocking request made
    std::uint64_t expected_ = 0;    // the blocking request waiting for its answer, 0 when none
    bool linkWasReady_ = false;     // link_ was established once
    Url url_;                       // empty: the authentication node is found by pool
    Engine* parent_;  // counted reference, or null
};

}  // namespace QZ
