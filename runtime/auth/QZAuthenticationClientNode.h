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
    // parent: the owner's engine that receives the answers (may be null: then
    // every answer is kept for a blocking request).
    AuthenticationClientNode(const std::string& name, Engine* parent);
    // Stops the node and joins its threads.
    ~AuthenticationClientNode() override;

    // Starts the node in the context and connects it to the authentication
    // node at url (by pool through the hypervisor when url is empty).
    int Start(ContextImpl& context, const Url& url);
    // Starts the node in the context and links it in-process to the engine of
    // an authentication node of this process.
    int Start(ContextImpl& context, Engine& authenticationEngine);
    // True once the link to the authentication node is established.
    bool IsReady() const;
    Engine* GetParentEngine() const { return parent_; }
    void PublishError(const std::string& text);

    // Sends a validation on behalf of client without waiting; its answer
    // comes back as "authenticationAnswer".  True when sent.
    bool ProxyValidate(const Client& client, const std::string& tollbayURL, const std::string& serviceURL,
                       const std::string& serviceTicket, int timeoutMs);
    // Asks the registry for the URL of service for tenant.  async: on behalf
    // of client, answered as "registryAnswer" (true when sent); otherwise waits
    // up to timeoutSeconds and sets url (true when one was found).
    bool RetrieveServicesURL(const std::string& registryURL, const std::string& tenant, const std::string& service,
                             double timeoutSeconds, std::string& url, const Client& client, const std::string& pool,
                             bool async, const JSON::JIStream& createNode);

    int OnText(const StringView& message, Channel& channel) override;

private:
    // Key, inside the echoed "createNode" object, of a blocking request's serial number.
    static constexpr const char* kSerialKey = "authClientRequest";

    // Queues one request on the link; false when there is none or the node stopped.
    bool send(const JSON::JOStream& request);
    Client link() const;

    // Lifecycle lock before state lock.
    mutable std::mutex lifecycle_;  // held while the node stops
    mutable std::mutex state_;      // guards link_, lastAnswer_, answered_ and url_
    std::condition_variable answered_;
    Client link_;                   // this node's connection to the authentication node
    std::string lastAnswer_;        // the answer to the blocking request under way
    bool hasAnswer_ = false;
    std::uint64_t serial_ = 0;      // last blocking request made
    std::uint64_t expected_ = 0;    // the blocking request waiting for its answer, 0 when none
    Url url_;
    Engine* parent_;  // counted reference, or null
};

}  // namespace QZ
