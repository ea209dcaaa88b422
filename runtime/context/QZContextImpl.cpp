/*
 * Holds what the nodes of a process share: the hypervisor address, options, HTTP getter, error
 * sink and the list of nodes grouped by owner. The address is given or read from the environment,
 * parsed by PortOf when needed, and handed on to child processes by Launch. Nodes enter through
 * AddNode, are claimed for joining by WaitAll or GetNode, and are stopped and destroyed by
 * DeleteNodes. mutex_ guards the list and the replaceable callbacks; joins run outside it, but
 * some callbacks run while it is held.
 */
#include "runtime/context/QZContextImpl.h"

#include "foundation/binary/QZStringView.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "foundation/logging/QZLog.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZCpu.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/auth/QZAuthenticationClientNode.h"
#include "runtime/auth/QZAuthenticationSettings.h"
#include "runtime/auth/QZHttpClient.h"
#include "runtime/channels/QZClient.h"
#include "runtime/node/QZConnectionInfos.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/process/QZMachineFacts.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {
namespace {

// The port -1 marks "no hypervisor": PortOf returns it as it stands and HasHypervisor tests for
// it.
constexpr const char* kNoHypervisorUrl = "127.0.0.1:-1";

// A port number a hypervisor can listen on.
bool isPortText(const std::string& text) {
    // Five digits at most keep strtol far from overflow. "65535" passes, while "0", "65536" and
    // "80a" do not.
    if (text.empty() || text.size() > 5) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    const long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// The default HTTP getter, used until SetHttpClient replaces it. An empty body leaves answer as
// the caller passed it.
std::int32_t builtInGet(const std::string& url, std::string& answer, std::int32_t timeoutMs) {
    HttpClient client;
    char* body = nullptr;
    std::size_t length = 0;
    // 0 would mean no limit at all to the system client.
    const std::uint32_t limit = timeoutMs > 0 ? static_cast<std::uint32_t>(timeoutMs) : HttpClient::kDefaultTimeoutMs;
    const int rc = client.Get(url.c_str(), &body, &length, limit);
    if (body && length > 0) answer.assign(body, length);
    // The body is an array this function has to free; delete[] accepts the null left by a request
    // without one.
    delete[] body;
    return rc;
}

}  // namespace

std::string ContextImpl::UrlFromEnvironment(std::string* error) {
    const char* raw = std::getenv("QZ_HYPERVISOR_PORT");
    const std::string value = raw ? raw : "";
    if (value.empty() || value == "-1") return kNoHypervisorUrl;
    if ((value.size() >= 7 && startsWith(value, "http://")) || (value.size() >= 8 && startsWith(value, "https://")))
        return value;
    if (isPortText(value)) return std::string("127.0.0.1:") + value;
    // Anything else would read as port 0: refuse it rather than guess.
    if (error)
        *error = "QZ_HYPERVISOR_PORT holds \"" + value +
                 "\", which is neither a port (1 to 65535) nor an http or https URL: no hypervisor is used";
    return kNoHypervisorUrl;
}

bool ContextImpl::HasHypervisor() {
    int port;
    return HasHypervisor(port);
}

bool ContextImpl::HasHypervisor(int& port) {
    port = PortOf(UrlFromEnvironment());
    return port != -1;
}

int ContextImpl::PortOf(const std::string& url) {
    // As splitUrl, except that the port text is read as it stands (strtol):
    // "127.0.0.1:-1" is the address of no hypervisor.
    std::string rest = url;
    bool secured = false;
    for (const char* scheme : {"ws://", "http://"})
        if (startsWith(url, scheme)) rest = url.substr(std::char_traits<char>::length(scheme));
    for (const char* scheme : {"wss://", "https://"})
        if (startsWith(url, scheme)) {
            rest = url.substr(std::char_traits<char>::length(scheme));
            secured = true;
        }
    const std::size_t colon = rest.find(':');
    const std::size_t slash = rest.find('/');
    if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return static_cast<int>(std::strtol(rest.c_str() + colon + 1, nullptr, 10));
    return secured ? 443 : 80;
}

// Socket mode. A bad environment value is logged at once and also kept in environmentError_,
// because no error sink can be registered yet; RegisterErrors delivers it later.
ContextImpl::ContextImpl(const std::string& url) : useSocket_(true) {
    if (url.empty()) {
        hypervisorUrl_ = UrlFromEnvironment(&environmentError_);
        if (!environmentError_.empty()) Log::Error(environmentError_);
    } else {
        hypervisorUrl_ = url;
    }
    initSimulation();
    httpClient_ = builtInGet;
}

// WebSocket mode. The address is used as given and the environment is not read, even for an empty
// text.
ContextImpl::ContextImpl(const std::string& url, ServiceTicketCallback callback)
    : getServiceUrlAndTicket_(std::move(callback)), hypervisorUrl_(url), useSocket_(false) {
    initSimulation();
    httpClient_ = builtInGet;
}

ContextImpl::~ContextImpl() { Log::Flush(); }

int ContextImpl::GetHypervisorPort() const { return PortOf(hypervisorUrl_); }

void ContextImpl::SetHypervisor(const std::string& host, int port, bool secured) {
    hypervisorUrl_ = secured ? "https://" + host + ":" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
}

// Takes ownership of options and drops the earlier set. Null brings back the defaults, as the
// readers below test options_ first.
void ContextImpl::SetOptions(const ContextOptions* options) { options_.reset(options); }
// Without options, local connections are allowed and socket connections are not forced.
bool ContextImpl::AllowLocalConnection() const { return !options_ || options_->allowLocalConnection; }
bool ContextImpl::ForceSocketConnection() const { return options_ && options_->forceSocketConnection; }

double ContextImpl::GetLoad(Cpu& /*cpu*/) const {
    if (options_ && options_->getLoad) return options_->getLoad();
    return Cpu::GetLoadAverage();
}

// getRam replaces both figures. getMemoryUsage replaces only the free one and gives the percentage
// in use: 75 with 16000 MB in total leaves (100 - 75) * 16000 / 100 = 4000 MB free.
void ContextImpl::GetRam(std::uint32_t& freeMB, std::uint32_t& totalMB) const {
    if (options_ && options_->getRam) {
        options_->getRam(freeMB, totalMB);
        return;
    }
    unsigned available = 0, total = 0;
    getPhysicalMemoryInMB(available, total);
    freeMB = available;
    totalMB = total;
    if (options_ && options_->getMemoryUsage) {
        const double usage = options_->getMemoryUsage();
        freeMB = static_cast<std::uint32_t>((100.0 - usage) * totalMB / 100.0);
    }
}

void ContextImpl::SetHttpClient(HttpGet get) {
    std::lock_guard<std::mutex> g(mutex_);
    httpClient_ = std::move(get);
}

// Returns a record the caller owns, or null when an argument is missing, no getter is set or the
// answer does not validate. transportResult is written only once a request has been made, so the
// caller should initialise it.
ConnectionInfos* ContextImpl::ProxyValidate(const std::string& tollbayUrl, const std::string& serviceUrl,
                                            const std::string& ticket, const std::string& peerHost,
                                            int& transportResult, double timeoutSeconds,
                                            std::shared_ptr<AuthenticationClientNode> node) {
    if (tollbayUrl.empty() || ticket.empty()) return nullptr;
    HttpGet get;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Copied so that the request runs without mutex_; holding it would stall the context's
        // other users for as long as the time-out.
        get = httpClient_;
    }
    if (!get) return nullptr;
    // Both values are encoded so that an "&" inside the ticket or the service address cannot begin
    // another query parameter.
    const std::string url = tollbayUrl + "/proxyValidate?ticket=" + HttpClient::EncodeURI(ticket) +
                            "&service=" + HttpClient::EncodeURI(serviceUrl);
    std::string answer;
    transportResult = get(url, answer, AuthenticationSettingsImpl::TimeoutMs(timeoutSeconds));
    return CASValidate(tollbayUrl, serviceUrl, peerHost, answer, std::move(node));
}

ConnectionInfos* ContextImpl::CASValidate(const std::string& tollbayUrl, const std::string& serviceUrl,
                                          const std::string& peerHost, const std::string& answer,
                                          std::shared_ptr<AuthenticationClientNode> node) {
    // The record judges the answer itself. It goes to the caller on success and is deleted here on
    // failure.
    auto* record = new ConnectionInfos(this, peerHost, std::move(node));
    if (record->CASValidate(StringView(answer), tollbayUrl, serviceUrl)) return record;
    delete record;
    return nullptr;
}

// Has the same preconditions as ProxyValidate, but hands the request to node instead of calling
// the HTTP getter here.
bool ContextImpl::ProxyValidateWithSubProcess(AuthenticationClientNode& node, const std::string& tollbayUrl,
                                              const std::string& serviceUrl, const std::string& ticket,
                                              const Client& peer, double timeoutSeconds) {
    if (tollbayUrl.empty() || ticket.empty()) return false;
    return node.ProxyValidate(peer, tollbayUrl, serviceUrl, ticket, AuthenticationSettingsImpl::TimeoutMs(timeoutSeconds));
}

std::int32_t ContextImpl::CallGetServiceUrlAndTicket(const Granting& granting, ZULUnicodeString& serviceUrl,
                                                     ZULUnicodeString& ticket, const ServiceTicketCallback& callback) {
    // A callback given for this call takes precedence and runs without the lock. The context's own
    // callback runs with mutex_ held, so it must not call context methods that take the mutex,
    // such as PublishError.
    if (callback) return callback(granting, serviceUrl, ticket);
    std::lock_guard<std::mutex> g(mutex_);
    if (!getServiceUrlAndTicket_) return E_FAIL;
    return getServiceUrlAndTicket_(granting, serviceUrl, ticket);
}

void ContextImpl::AddNode(NodeImpl* node, void* owner) {
    std::lock_guard<std::mutex> g(mutex_);
    nodes_.push_back(NodeData{node, owner, false});
}

// Only takes the node off the list; it neither stops nor deletes it. An unknown node changes
// nothing.
void ContextImpl::RemoveNode(NodeImpl* node) {
    std::lock_guard<std::mutex> g(mutex_);
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [node](const NodeData& d) { return d.node == node; }),
                 nodes_.end());
}

// Claims one node per round and joins it outside the lock, so that nodes can still use the context
// while they end. The search starts afresh each round, so nodes added for this owner in the
// meantime are waited for too.
void ContextImpl::WaitAll(void* owner) {
    for (;;) {
        NodeImpl* node = nullptr;
        {
            std::lock_guard<std::mutex> g(mutex_);
            auto it = std::find_if(nodes_.begin(), nodes_.end(),
                                   [owner](const NodeData& d) { return d.owner == owner && !d.joined; });
            if (it == nodes_.end()) return;
            // Set before the join begins, so that a second waiting thread or GetNode does not
            // claim the same node.
            it->joined = true;
            node = it->node;
        }
        if (!node) return;
        node->Join();
    }
}

// Hands out the owner's nodes one per call, in the order they were added, and null when none is
// left. Marking the node as joined leaves the joining to the caller, since WaitAll will skip it.
NodeImpl* ContextImpl::GetNode(void* owner) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& d : nodes_)
        if (d.owner == owner && !d.joined) {
            d.joined = true;
            return d.node;
        }
    return nullptr;
}

void ContextImpl::DeleteNodes(void* owner) {
    std::vector<NodeData> taken;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Moves the owner's nodes to the end while keeping the order within both groups, so that
        // taken lists them oldest first. Nodes already joined are included.
        auto first = std::stable_partition(nodes_.begin(), nodes_.end(),
                                           [owner](const NodeData& d) { return d.owner != owner; });
        taken.assign(first, nodes_.end());
        nodes_.erase(first, nodes_.end());
    }
    // All nodes are told to stop before any is joined, so they wind down side by side and none
    // waits on one still running. For nodes A, B, C the order is stop C, B, A, then join and
    // destroy C, B, A.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        if (it->node) it->node->Stop();
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        if (!it->node) continue;
        // When Join returns the Node, destruction goes through deleteNode; otherwise only the
        // implementation is left to delete.
        if (Node* node = it->node->Join())
            deleteNode(*node);
        else
            delete it->node;
    }
}

std::size_t ContextImpl::GetNodesCount() {
    std::lock_guard<std::mutex> g(mutex_);
    return nodes_.size();
}

// Looks for a node of this process with the target id; false means there is none. The node is
// called with mutex_ held, which keeps it on the list meanwhile, so its LocalConnect must not call
// context methods that take the mutex.
bool ContextImpl::LocalConnect(const Client& from, std::uint64_t targetId, std::uint64_t value, LocalIPC& ipc,
                               Engine* engine) {
    std::lock_guard<std::mutex> g(mutex_);
    Client target(targetId, nullptr);
    for (auto& d : nodes_)
        if (d.node && d.node->Compare(target)) {
            d.node->LocalConnect(from, value, ipc, engine);
            return true;
        }
    return false;
}

LaunchResult ContextImpl::Launch(const std::string& commandLine, const std::string& outputFile,
                                 std::map<std::string, std::string> environment, int flags, ExecutePriority priority,
                                 Engine* engine, Boxing* boxing, std::atomic<int>* pidOut, const TraceContext& trace) {
    if (environment.find("QZ_HYPERVISOR_PORT") == environment.end()) {
        const bool secured = startsWith(hypervisorUrl_, "wss://") || startsWith(hypervisorUrl_, "https://");
        environment["QZ_HYPERVISOR_PORT"] = secured ? hypervisorUrl_ : std::to_string(PortOf(hypervisorUrl_));
    }
    return process_.Launch(commandLine, outputFile, engine, flags, priority, environment, boxing, pidOut, trace);
}

// For callers that do not need the command line, which is read into a local and dropped.
int ContextImpl::GetProcessStatusAndPid(std::uint64_t record, int& pid, ProcessSupervisor& supervisor,
                                        double respawnDelay) {
    std::string commandLine;
    return process_.GetProcessStatusAndPid(record, pid, commandLine, supervisor, respawnDelay);
}

int ContextImpl::GetProcessStatusAndPid(std::uint64_t record, int& pid, std::string& commandLine,
                                        ProcessSupervisor& supervisor, double respawnDelay) {
    return process_.GetProcessStatusAndPid(record, pid, commandLine, supervisor, respawnDelay);
}

std::string ContextImpl::FormatErrorHeader(std::uint32_t seconds, std::uint32_t micros, const char* source) {
    const struct tm t = localtime(static_cast<time_t>(seconds));
    char date[64];
    // For a four-digit year this format gives 19 characters, well within the buffer.
    const std::size_t n = std::strftime(date, sizeof date, "%F %T", &t);
    std::string header(date, n);
    header += ".";
    header += std::to_string(micros);
    header += " [";
    header += source ? source : "";
    header += "] [pid: ";
    header += std::to_string(getPid());
    header += "] ERROR: ";
    return header;
}

void ContextImpl::PublishError(const std::string& message) { PublishError(message, "Runweave"); }

void ContextImpl::PublishError(const std::string& message, const char* source) {
    std::lock_guard<std::mutex> g(mutex_);
    PublishErrorLocked(message, source);
}

// The caller holds mutex_, so errors from several threads reach the sink one at a time. The sink
// must not publish errors or register another sink from inside the call, as the mutex is not
// recursive.
void ContextImpl::PublishErrorLocked(const std::string& message, const char* source) {
    if (!errorSink_) return;
    std::uint32_t seconds = 0, micros = 0;
    getCurrentTime(seconds, micros);
    const std::string header = FormatErrorHeader(seconds, micros, source);
    errorSink_(StringView(header), StringView(message));
}

void ContextImpl::RegisterErrors(ErrorSink sink) {
    std::lock_guard<std::mutex> g(mutex_);
    // After the swap the parameter holds the old sink, which is destroyed once the lock has been
    // released.
    errorSink_.swap(sink);
    // The first non-empty sink receives the environment error kept by the constructor. Clearing it
    // stops later sinks from getting it again.
    if (errorSink_ && !environmentError_.empty()) {
        PublishErrorLocked(environmentError_, "Runweave");
        environmentError_.clear();
    }
}

// Returns a copy, so the caller can run the hook without mutex_ while another thread replaces it.
ContextImpl::BinarySentHook ContextImpl::OnBinarySent() {
    std::lock_guard<std::mutex> g(mutex_);
    return onBinarySent_;
}

void ContextImpl::OnBinarySent(BinarySentHook hook) {
    std::lock_guard<std::mutex> g(mutex_);
    onBinarySent_ = std::move(hook);
}

}  // namespace QZ
