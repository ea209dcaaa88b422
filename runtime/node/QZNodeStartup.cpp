// Launch and start-up of a node: ports, hypervisor connection, "createNode",
// early listeners, registration in the context and the node's threads.
#include <cstdlib>
#include <fstream>

#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/node/QZUniqueName.h"
#include "runtime/process/QZRunSync.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZPortsRange.h"
#include "runtime/transport/QZShm.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/transport/QZTls.h"
#include "runtime/transport/QZWebConnect.h"
#include "runtime/transport/QZWebSocket.h"

namespace QZ {
namespace {

// The build revision announced to the hypervisor.
constexpr int kRevision = 428260212;

// TLS of a listener from a certificate and a private key.  False without a
// certificate (port 0, plain); otherwise true with error set when TLS
// cannot be had (port left as it was), or port 0 and the files in answer.
bool useSSL(const std::string& certificate, const std::string& privateKey, int& port, std::string& error,
            JSON::JOStream& answer) {
    // An empty certificate means a plain listener. The private key alone is not looked at.
    if (certificate.empty()) {
        port = 0;
        return false;
    }
    // Failure also returns true: the caller then records that TLS was asked for and finds the
    // error, so a TLS request never falls back to a plain listener.
    if (!sslInit()) {
        error = "can't listen because ssl/crypto libraries can't be loaded";
        return true;
    }
    // The libraries must be up before the files are loaded. Either failure leaves through error
    // and adds nothing to answer.
    if (!sslLoad(certificate.c_str(), privateKey.c_str())) {
        error = "can't listen because the certificate or privatekey is invalid";
        return true;
    }
    port = 0;
    answer.Add("certificate", certificate.c_str());
    answer.Add("privateKey", privateKey.c_str());
    return true;
}

// The listener a "listen?" request and the node's settings ask for: TLS
// from the settings' certificate or else the request's, only-local from
// either, the settings' port range or else the request's.  Opens the first
// port of the range that takes a Connector; null when none does or when TLS
// was asked and could not be had (error set).
struct ListenChoice {
    bool tls = false;
    bool onlyLocal = false;
    std::string range;
    std::string error;
};

// Shared by SocketListen and WebSocketListen. The first attempt to succeed ends the search, and
// the caller owns the connector returned.
template <class Connector>
std::unique_ptr<Connector> openListener(const NodeSettings& settings, const std::string& settingsRange,
                                        const JSON::JIStream& request, JSON::JOStream& answer, ListenChoice& choice) {
    int port = 0;
    // Certificate and key are taken as a pair from one source. Once the settings hold a
    // certificate, the request's pair is not read at all, so the two are never mixed. An empty
    // certificate in the request leads to a plain listener.
    if (!settings.GetCertificate().empty())
        choice.tls = useSSL(settings.GetCertificate(), settings.GetPrivateKey(), port, choice.error, answer);
    else if (request.Exist("certificate"))
        choice.tls = useSSL(request.ReadStringView("certificate").ToString(),
                            request.ReadStringView("privateKey").ToString(), port, choice.error, answer);
    // Either side can restrict the listener to local use, and neither can lift the other's
    // restriction.
    choice.onlyLocal = settings.IsOnlyLocal() || request.ReadBoolean("onlyLocal");
    // The range goes into choice, not into a local, because listenFailure quotes it when no port
    // could be opened.
    choice.range = !settingsRange.empty() ? settingsRange : request.ReadStringView("range").ToString();
    std::unique_ptr<Connector> connector;
    // Leaves before any port is tried, so a TLS error opens nothing and listenFailure reports the
    // TLS cause instead of blaming the ports.
    if (!choice.error.empty()) return connector;
    PortsRange ports(choice.range);
    // GetPort hands out the next candidate and -1 at the end. The step runs once more after a
    // success, which takes one extra candidate from this local range and changes nothing else.
    for (int p = ports.GetPort(); p != -1 && !connector; p = ports.GetPort())
        connector.reset(Connector::Create(p, choice.tls, choice.onlyLocal));
    return connector;
}

// The error published when no listener opened; what names the ports.
std::string listenFailure(const ListenChoice& choice, const std::string& what) {
    // The TLS error comes first because no port was tried in that case. Otherwise a range of
    // "7000" for "socket" gives "can't listen on these socket ports: [7000]".
    if (!choice.error.empty()) return choice.error;
    if (!choice.range.empty()) return "can't listen on these " + what + " ports: [" + choice.range + "]";
    return "can't listen on any " + what + " ports";
}

// "index" of "createNode" when QZ_NODE_INDEX ("pool:index") names this pool.
bool nodeIndexFor(const std::string& pool, int& index) {
    // The result says whether the variable names this pool, not whether its index is well formed.
    // When it is false, index is left untouched.
    const char* raw = std::getenv("QZ_NODE_INDEX");
    if (!raw) return false;
    const std::string value = raw;
    // The last colon is the separator, so a pool name may contain colons itself: "a:b:3" gives
    // pool "a:b" and index 3.
    const std::size_t colon = value.rfind(':');
    // The whole name has to match: "web2:1" does not name pool "web".
    if (colon == std::string::npos || value.compare(0, colon, pool) != 0 || colon != pool.size()) return false;
    const std::string rest = value.substr(colon + 1);
    // A malformed index still counts as a match and yields 0: "web:", "web:x" and "web:-1" all
    // return true with index 0.
    index = 0;
    // Nine digits reach at most 999999999, which fits a 32-bit int; a tenth could overflow it, so
    // longer text gives 0.
    if (rest.empty() || rest.size() > 9) return true;
    for (char c : rest)
        if (c < '0' || c > '9') return true;
    index = std::atoi(rest.c_str());
    return true;
}

}  // namespace

// Start does the work that can fail, on the caller's thread. The node is registered and its
// threads are started only after it succeeds.
int NodeImpl::ExecuteAsync(ContextImpl& context, NodeInterpreter* interpreter, void* owner) {
    // context_ is set at the end of a successful Start, so a second call returns S_FALSE and
    // changes nothing, while a call after a failed start tries again.
    if (context_.load()) return S_FALSE;
    const int rc = Start(context);
    if (rc < 0) return rc;
    // Taken only after Start has returned, because Start locks the same non-recursive mutex to
    // install the hypervisor client.
    std::lock_guard<std::mutex> g(lock_);
    context.AddNode(this, owner);
    selfRegistered_ = owner == nullptr;
    engine_->Start(interpreter, name_.c_str());
    // DoExecute reads context_, which Start has already stored by the time this thread begins.
    ioThread_ = std::thread([this] { DoExecute(); });
    return S_OK;
}

// Runs for the first launch and again from GetHypervisor, to rebuild a dropped link. The listeners
// are opened before "createNode" is queued, because the message carries their addresses; context_
// is stored last.
int NodeImpl::Start(ContextImpl& context) {
    errorContext_.store(&context);
    // A stopped engine cannot be started again; this refusal publishes no error.
    if (engine_->IsStopped()) return E_FAIL;
    // A start that rebuilds the hypervisor link keeps the ports and the
    // listeners of the first one.
    const bool restart = context_.load() != nullptr;
    // On a restart the empty range makes ReservePortRange succeed at once without calling back, so
    // the settings keep what the first start put there.
    const std::string socketRange = restart ? std::string() : settings_.GetSocketRange();
    // Reserving comes before the hypervisor is contacted: a node without a usable port fails
    // without having connected.
    if (ReservePortRange(socketRange, [this](int port) { settings_.SetSocketPort(port); }) < 0) {
        context.PublishError("A node from pool '" + name_ +
                             "' can't start. Cannot listen on any port within the range \"" + socketRange + "\"");
        return E_FAIL;
    }
    const std::string webRange = restart ? std::string() : settings_.GetWebSocketRange();
    if (ReservePortRange(webRange, [this](int port) { settings_.SetWebSocketPort(port); }) < 0) {
        context.PublishError("A node from pool '" + name_ +
                             "' can't start. Cannot listen on any websocket port within the range \"" + webRange +
                             "\"");
        return E_FAIL;
    }

    JSON::JOStream createNode;
    const bool noHypervisor = context.NoHypervisor();
    // With no hypervisor to wait for, the node gives itself an id and reports the connection at
    // once. The id must be there before the listening loop, since LocalListen fails while it is
    // -1.
    if (noHypervisor) {
        id_.store(ClientId::GetAutoId());
        if (node_) node_->OnHypervisorConnect();
    } else {
        createNode.Add("_", "createNode");
        createNode.Add("uuid", GetUid().GetStringView().ToString().c_str());
        // The same name is announced in "createNode" and set on the link's client further down, so
        // it is built once and kept.
        const UniqueName uniqueName =
            UniqueName::From(ChannelUid(GetUid(), ChannelUid::generate{}), GetUid(), std::nullopt);
        createNode.Add("uniqueName", uniqueName.ToString().c_str());
        createNode.Add("pool", name_.c_str());
        createNode.Add("identifier", GetIdentifier().c_str());
        createNode.Add("revision", kRevision);
        if (settings_.IsContainerized()) createNode.Add("containerized", true);
        if (settings_.IsDirectConnection()) createNode.Add("direct", true);
        if (!settings_.GetPodId().empty()) createNode.Add("podId", settings_.GetPodId().c_str());
        // The key "hostname" carries the private IP. The settings' own hostname is used for the
        // public URL in WebSocketListen.
        if (!settings_.GetPrivateIp().empty()) createNode.Add("hostname", settings_.GetPrivateIp().c_str());
        if (!settings_.GetTenant().empty()) {
            // Normalised once here; the setting keeps the normalised form.
            const std::string tenant = ConnectionInfos::TenantId(StringView(settings_.GetTenant()));
            // Already normalised on a restart, which then writes nothing
            // that the compute thread reads.
            if (tenant != settings_.GetTenant()) {
                // SetTenant is ignored while the node is limited to a tenant, so a limited node
                // has to store the normalised form through SetLimitToTenant, which keeps the
                // limit.
                if (!settings_.IsLimitedToFirstTenant())
                    settings_.SetTenant(tenant.c_str());
                else
                    settings_.SetLimitToTenant(tenant.c_str());
            }
            createNode.Add("tenant", tenant.c_str());
        }
        if (settings_.IsLimitedToFirstTenant()) createNode.Add("lft", true);
        if (settings_.IsLimitedToFirstCASUser()) createNode.Add("lfu", true);
        createNode.Add("user", getUsername().c_str());
        int index = 0;
        // "index" is sent only when the variable names this pool. A restart finds provisioned_
        // already set and does not write it again.
        if (nodeIndexFor(name_, index)) {
            if (!provisioned_) provisioned_ = true;
            createNode.Add("index", index);
        }

        const std::string url = context.GetHypervisorUrl();
        // The proxy counts as well as the URL, since either may require TLS. Checking before
        // connecting gives a missing library its own message instead of "No Hypervisor was found".
        if (needSSL(url, settings_.GetProxy()) && !sslInit()) {
            context.PublishError("A node from pool '" + name_ + "' can't start. QZSSL/QZCrypto libraries can't be loaded");
            return E_FAIL;
        }
        IPC* transport = nullptr;
        // Both branches leave transport null on failure, and one check below reports it. "pid" is
        // sent only over a plain socket connection.
        if (context.UseSocket()) {
            std::string host, path;
            int port = 0;
            bool tls = false;
            splitUrl(url, host, port, path, tls);
            // A URL that yields no positive port is not tried and ends in the same error as a
            // refused connection.
            if (port > 0)
                if (Socket* socket = doConnect(host, port, tls)) transport = new NodeSocket(socket);
            if (transport) createNode.Add("pid", getPid());
        } else {
            WebConnectOptions options;
            options.proxy = settings_.GetProxy();
            options.headers = settings_.GetHeaders();
            // The lambda holds its own copy of the callback, so it does not depend on the settings
            // afterwards. With no callback set, proxyCredentials stays unset.
            if (const auto& cb = settings_.GetCallback())
                options.proxyCredentials = [cb](std::string_view scheme) {
                    return cb(StringView(scheme.data(), scheme.size()));
                };
            if (Socket* socket = doWebConnect(url, options)) transport = new WebSocket(socket, true);
        }
        if (!transport) {
            std::string text = "A node from pool '" + name_ + "' can't start. No Hypervisor was found listening on " + url;
            // The proxy is mentioned only when it was used: the plain socket branch ignores it.
            if (!context.UseSocket() && !settings_.GetProxy().empty()) text += " through proxy " + settings_.GetProxy();
            context.PublishError(text);
            return E_FAIL;
        }
        Client hypervisor(ClientId::From(0, -2), transport);
        // The link is named like any connection, so that look-ups by channel
        // uid never take it for a connection not named yet; "setId" adds the
        // hypervisor's uid as its peer.
        hypervisor->Set(ClientId::From(0, -2), uniqueName, GetUid());
        {
            // lock_ guards hypervisor_, which DropHypervisor swaps under the same lock.
            std::lock_guard<std::mutex> g(lock_);
            hypervisor_ = hypervisor;
        }
        engine_->GetClients().Add(hypervisor);
    }

    // Early listening, in the order of the connection types.
    static const char* const kFailures[kConnectionTypeCount] = {
        "Failed to create ctx connection", "Failed to create shm connection", "Failed to create socket connection",
        "Failed to create websocket connection"};
    std::vector<JSON::JOStream> listen;
    // Early listening answers no "listen?" request, so certificate, range and only-local come from
    // the settings alone.
    const JSON::JIStream emptyRequest;
    for (int type = 0; type < kConnectionTypeCount; ++type) {
        if (!settings_.HasConnectionType(static_cast<ConnectionType>(type))) continue;
        JSON::JOStream answer;
        int rc = E_FAIL;
        // The numbers are the ConnectionType values, in the order of kFailures: in-process, shared
        // memory, socket, WebSocket.
        switch (type) {
            case 0: rc = LocalListen(answer); break;
            case 1: rc = ShmListen(answer); break;
            case 2: rc = SocketListen(answer, emptyRequest); break;
            case 3: rc = WebSocketListen(answer, emptyRequest); break;
        }
        // One selected type that cannot listen fails the whole start; the remaining types are not
        // tried.
        if (rc < 0) {
            context.PublishError(kFailures[type]);
            return E_FAIL;
        }
        // S_FALSE is positive, so it passes the failure test above. The answer is replaced because
        // the listen method has already written "_" into it, and DescribeListener writes that key
        // again.
        if (rc == S_FALSE) {
            // Listening already (a restart): the new link learns where.
            answer = JSON::JOStream();
            DescribeListener(static_cast<ConnectionType>(type), answer);
        }
        listen.push_back(std::move(answer));
    }
    if (!noHypervisor) {
        if (!listen.empty()) createNode.Add("listen", listen);
        // Goes to the front so that the hypervisor receives "createNode" before messages already
        // waiting in the outputs.
        engine_->GetOutputs().PushFront(GetHypervisorClient(), toHeader(false), createNode.ToMessage());
    }
    // Marks the node as started. ExecuteAsync and the restart test above both rely on it, so a
    // first start that fails earlier must leave it null.
    context_.store(&context);
    checkpoint_->Start();
    return S_OK;
}

// Body of the thread started in ExecuteAsync. The pools are closed only once the engine's loop has
// returned.
void NodeImpl::DoExecute() {
    ContextImpl* context = context_.load();
    engine_->Execute(*this, context ? context->OnBinarySent() : ContextImpl::BinarySentHook());
    ClosePools();  // queued balanced messages and pending selections end with the node
}

CallbackResult NodeImpl::Callback() { return engine_->Callback(*this); }
void NodeImpl::Interpret() { engine_->Interpret(*this); }

int NodeImpl::ReservePortRange(const std::string& range, const std::function<void(int)>& onReserved) {
    // No range means nothing to reserve: success, and onReserved is not called.
    if (range.empty()) return S_OK;
    PortsRange ports(range);
    for (int port = ports.GetPort(); port != -1; port = ports.GetPort()) {
        // Reserve works on a copy, and the callback receives that copy, so a value changed by
        // Reserve would be the one recorded.
        int chosen = port;
        if (SocketConnector::Reserve(chosen, settings_.IsOnlyLocal())) {
            onReserved(chosen);
            return S_OK;
        }
    }
    return E_FAIL;
}

// Hands out the current client and, after an automatic disconnection, first rebuilds the link.
// When rebuilding fails the caller still gets a client, possibly without a transport, and a later
// call tries again.
Client NodeImpl::GetHypervisor() {
    ContextImpl* context = context_.load();
    if (!context || context->NoHypervisor() || !autoDisconnected_.load()) return GetHypervisorClient();
    // Rebuilt only once the link is really gone: a second link next to a
    // live one would register the node twice.
    std::lock_guard<std::mutex> g(reconnectLock_);
    // Tested under the lock: of two threads arriving together, the second finds the link rebuilt
    // by the first and does not call Start.
    if (HypervisorLinkDown() && !engine_->IsStopped()) {
        generation_.fetch_add(1);
        if (Start(*context) < 0) PublishError("can't reconnect to its hypervisor");
    }
    return GetHypervisorClient();
}

bool NodeImpl::HypervisorLinkDown() const {
    const Client hypervisor = GetHypervisorClient();
    // A null transport is the placeholder left by DropHypervisor; a closed client is a link that
    // ended by itself.
    return !hypervisor->GetTransport() || hypervisor->IsClosed();
}

void NodeImpl::DropHypervisor() {
    Client old;
    {
        std::lock_guard<std::mutex> g(lock_);
        old = hypervisor_;
        // The placeholder keeps the hypervisor's id but has no transport, which HypervisorLinkDown
        // reads as down.
        hypervisor_ = Client(ClientId::From(0, -2), nullptr);
    }
    // Set after the swap. Were it set before, GetHypervisor could see the flag, find the old link
    // still alive and return a client about to be closed.
    autoDisconnected_.store(true);
    // Messages for the hypervisor are held again until the next "setId".
    engine_->HypervisorRemoved(old);
    // Closed last and outside lock_, when new callers can no longer obtain this client from
    // hypervisor_.
    old->Close();
}

// Returns whether the flag permits automatic disconnection, not whether a link was dropped just
// now.
bool NodeImpl::AutoDisconnectFromHypervisorIfp() {
    const bool allowed = Flags::QZC_AUTODISCONNECT();
    // A link that was never dropped stays: this only drops again one that was rebuilt after an
    // earlier disconnection.
    if (!allowed || !autoDisconnected_.load()) return allowed;
    const ContextImpl* context = context_.load();
    if (!context || context->NoHypervisor() || HypervisorLinkDown()) return allowed;
    // Pending selections keep the link open; a later call can drop it once they are gone.
    if (HasPendingSelections()) return allowed;
    DropHypervisor();
    return allowed;
}

int NodeImpl::LocalListen(JSON::JOStream& answer) {
    answer.Add("_", "listen!");
    answer.Add("type", 0);
    // Opens nothing: in-process connections need only the node's id, and -1 means it has none yet.
    return id_.load() == -1 ? E_FAIL : S_OK;
}

int NodeImpl::ShmListen(JSON::JOStream& answer) {
    answer.Add("_", "listen!");
    if (shmConnector_) return S_FALSE;
    unsigned seed = settings_.GetShmSeed();
    std::unique_ptr<ShmConnector> connector(ShmConnector::Create(seed));
    // A seed of 0 counts as failure even when a connector was created, and the answer then reports
    // "shm" as 0.
    if (!connector || seed == 0) {
        answer.Add("type", 1);
        answer.Add("shm", 0);
        return E_FAIL;
    }
    const ShmConnectorInfos infos(seed);
    infos.Serialize(answer);
    // Registered by reference before ownership moves to the member. Moving the unique_ptr leaves
    // the connector at the same address, so the reference stays valid.
    connectors_.Add(*connector);
    {
        std::lock_guard<std::mutex> g(lock2_);
        shmConnector_ = std::move(connector);
    }
    RunSync::ExportForQTR("QZ_NODE_SHM_URL", infos.GetUrl().ToString());
    return S_OK;
}

// Serves Start, with an empty request, and "listen?" requests. It returns S_FALSE when already
// listening, and the answer then holds only "_".
int NodeImpl::SocketListen(JSON::JOStream& answer, const JSON::JIStream& request) {
    answer.Add("_", "listen!");
    if (socketConnector_) return S_FALSE;
    ListenChoice choice;
    std::unique_ptr<SocketConnector> connector =
        openListener<SocketConnector>(settings_, settings_.GetSocketRange(), request, answer, choice);
    const bool tls = choice.tls;
    answer.Add("onlyLocal", choice.onlyLocal);
    if (!connector) {
        // Port -1 in the answer tells the receiver that no listener opened.
        SocketConnectorInfos(-1, false).Serialize(answer);
        PublishError(listenFailure(choice, "socket"));
        return E_FAIL;
    }
    // The port is read back from the connector, since the range may have offered several.
    const SocketConnectorInfos infos(connector->GetPort(), tls);
    infos.Serialize(answer);
    connectors_.Add(*connector);
    {
        std::lock_guard<std::mutex> g(lock2_);
        // The TLS flag and the connector change under one lock, so GetUrl and DescribeListener
        // cannot combine a new connector with an old flag.
        socketTls_ = tls;
        socketConnector_ = std::move(connector);
    }
    RunSync::ExportForQTR("QZ_NODE_SOCKET_URL", infos.GetUrl().ToString());
    return S_OK;
}

int NodeImpl::WebSocketListen(JSON::JOStream& answer, const JSON::JIStream& request) {
    answer.Add("_", "listen!");
    if (webSocketConnector_) return S_FALSE;
    ListenChoice choice;
    std::unique_ptr<WebSocketConnector> connector =
        openListener<WebSocketConnector>(settings_, settings_.GetWebSocketRange(), request, answer, choice);
    const bool tls = choice.tls;
    answer.Add("onlyLocal", choice.onlyLocal);
    // Echoes the ids of the request in the answer, on success and failure alike. The empty request
    // of an early listen has neither.
    if (request.Exist("hypervisorId")) answer.Add("hypervisorId", request.ReadInt32("hypervisorId"));
    if (request.Exist("id")) answer.Add("id", request.ReadInt32("id"));
    if (!connector) {
        WebConnectorInfos(-1, false, std::string(), false).Serialize(answer);
        PublishError(listenFailure(choice, "websocket"));
        return E_FAIL;
    }
    const int port = connector->GetPort();
    // A configured public address is used unchanged. Otherwise a hostname gives scheme, host and
    // port: with TLS, "alpha" and 8443 the result is wss followed by alpha:8443. With neither, the
    // text stays empty.
    std::string publicUrl = settings_.GetPublicAddress();
    if (publicUrl.empty() && !settings_.GetHostname().empty())
        publicUrl = (tls ? "wss://" : "ws://") + settings_.GetHostname() + ":" + std::to_string(port);
    // Must precede the infos below, which read the URL and the no-self-connect setting back from
    // the connector. Headers or a proxy in the settings turn that setting on.
    connector->SetWebSocketInfos(publicUrl, !settings_.GetHeaders().empty() || !settings_.GetProxy().empty());
    const WebConnectorInfos infos(port, tls, connector->GetUrl(), connector->GetNoSelfConnect());
    infos.Serialize(answer);
    connectors_.Add(*connector);
    {
        std::lock_guard<std::mutex> g(lock2_);
        webSocketTls_ = tls;
        webSocketConnector_ = std::move(connector);
    }
    RunSync::ExportForQTR("QZ_NODE_WEB_URL", infos.GetUrl().ToString());
    return S_OK;
}

// Rebuilds the listen entry from the connector in place, for a restart that opens nothing. Without
// a connector the answer holds only "_".
void NodeImpl::DescribeListener(ConnectionType type, JSON::JOStream& answer) const {
    answer.Add("_", "listen!");
    std::lock_guard<std::mutex> g(lock2_);
    switch (type) {
        case ConnectionInProcess:
            answer.Add("type", 0);
            break;
        case ConnectionSharedMemory:
            if (shmConnector_) ShmConnectorInfos(shmConnector_->GetSeed()).Serialize(answer);
            break;
        case ConnectionSocket:
            if (socketConnector_) SocketConnectorInfos(socketConnector_->GetPort(), socketTls_).Serialize(answer);
            break;
        case ConnectionWebSocket:
            if (webSocketConnector_)
                WebConnectorInfos(webSocketConnector_->GetPort(), webSocketTls_, webSocketConnector_->GetUrl(),
                                  webSocketConnector_->GetNoSelfConnect())
                    .Serialize(answer);
            break;
    }
}

// An empty Url means the node is not reachable that way: no connector for the type or, in-process,
// no id yet.
Url NodeImpl::GetUrl(ConnectionType type) const {
    std::lock_guard<std::mutex> g(lock2_);
    switch (type) {
        case ConnectionInProcess:
            return id_.load() == -1 ? Url() : CtxConnectorInfos(GetMySelfId()).GetUrl();
        case ConnectionSharedMemory:
            return shmConnector_ ? ShmConnectorInfos(shmConnector_->GetSeed()).GetUrl() : Url();
        case ConnectionSocket:
            return socketConnector_ ? SocketConnectorInfos(socketConnector_->GetPort(), socketTls_).GetUrl() : Url();
        case ConnectionWebSocket:
            return webSocketConnector_ ? WebConnectorInfos(webSocketConnector_->GetPort(), webSocketTls_,
                                                           webSocketConnector_->GetUrl(),
                                                           webSocketConnector_->GetNoSelfConnect())
                                             .GetUrl()
                                       : Url();
    }
    // Reached for a value outside the four types.
    return Url();
}

}  // namespace QZ
