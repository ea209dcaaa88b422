// What all nodes of one process share: the hypervisor address, test hooks,
// the HTTP GET of ticket validation, the registry of running nodes, the
// launcher of child processes, the error sink and the service-ticket callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/platform/QZLaunchResult.h"
#include "runtime/process/QZExecuteOptions.h"
#include "runtime/process/QZProcess.h"

class ZULUnicodeString;

namespace QZ {

class AuthenticationClientNode;
class Boxing;
class Client;
class ConnectionInfos;
class Cpu;
class Engine;
class Granting;
class LocalIPC;
class NodeImpl;
class ProcessSupervisor;
class TraceContext;

// Test hooks of a context; nothing in the framework sets them.
struct ContextOptions {
    std::function<double()> getLoad;                                 // the load to report
    std::function<double()> getMemoryUsage;                          // percentage of memory in use
    std::function<void(std::uint32_t& freeMB, std::uint32_t& totalMB)> getRam;
    bool allowLocalConnection = true;
    bool forceSocketConnection = false;
};

// One entry of the registry of running nodes.
struct NodeData {
    NodeImpl* node;
    void* owner;   // the launcher that started the node, or null
    bool joined;   // a waiter has taken the entry
};

// Any thread may call any operation.  mutex_ guards the registry, the sink,
// the hook, the service-ticket callback and the HTTP function; the sink, the
// context's own service-ticket callback and a matching node's LocalConnect
// are called with it held and must not call back into the context.
class ContextImpl {
public:
    using ErrorSink = std::function<void(const StringView& header, const StringView& message)>;
    using BinarySentHook = std::function<void(const Binary&, std::size_t)>;
    using ServiceTicketCallback =
        std::function<std::int32_t(const Granting&, ZULUnicodeString& serviceUrl, ZULUnicodeString& ticket)>;
    using HttpGet = std::function<std::int32_t(const std::string& url, std::string& answer, std::int32_t timeoutMs)>;

    // url empty: the address comes from QZ_HYPERVISOR_PORT.  Nodes reach the
    // hypervisor by plain socket.
    explicit ContextImpl(const std::string& url);
    // WebSocket context: url unchanged, no environment fallback.
    ContextImpl(const std::string& url, ServiceTicketCallback callback);
    virtual ~ContextImpl();
    ContextImpl(const ContextImpl&) = delete;
    ContextImpl& operator=(const ContextImpl&) = delete;

    virtual bool NoHypervisor() const { return false; }

    // The hypervisor address of QZ_HYPERVISOR_PORT, read now: "127.0.0.1:-1"
    // when unset, empty or unusable (error, when given, then says why for an
    // unusable value); the value itself for an http(s) URL; else
    // "127.0.0.1:" + the port.
    static std::string UrlFromEnvironment(std::string* error = nullptr);
    // Re-reads the environment; the port (-1: none) into port.
    static bool HasHypervisor();
    static bool HasHypervisor(int& port);
    // The port of a URL as splitUrl reads it (strtol; -1 stays -1).
    static int PortOf(const std::string& url);

    int GetHypervisorPort() const;
    const std::string& GetHypervisorUrl() const { return hypervisorUrl_; }
    void SetHypervisor(const std::string& host, int port, bool secured);
    bool UseSocket() const { return useSocket_; }

    void SetOptions(const ContextOptions* options);
    bool AllowLocalConnection() const;
    bool ForceSocketConnection() const;
    double GetLoad(Cpu& cpu) const;
    void GetRam(std::uint32_t& freeMB, std::uint32_t& totalMB) const;

    // CAS ticket validation.
    void SetHttpClient(HttpGet get);
    // A new record owned by the caller, or null.  transportResult gets the
    // GET's result when a request was made.
    ConnectionInfos* ProxyValidate(const std::string& tollbayUrl, const std::string& serviceUrl,
                                   const std::string& ticket, const std::string& peerHost, int& transportResult,
                                   double timeoutSeconds, std::shared_ptr<AuthenticationClientNode> node);
    ConnectionInfos* CASValidate(const std::string& tollbayUrl, const std::string& serviceUrl,
                                 const std::string& peerHost, const std::string& answer,
                                 std::shared_ptr<AuthenticationClientNode> node);
    // Hands the validation to the authentication node through node, on
    // behalf of peer: its answer comes back to node's parent engine as
    // "authenticationAnswer".  False without identity-service URL or ticket,
    // or when the request could not be sent.
    bool ProxyValidateWithSubProcess(AuthenticationClientNode& node, const std::string& tollbayUrl,
                                     const std::string& serviceUrl, const std::string& ticket, const Client& peer,
                                     double timeoutSeconds);
    std::int32_t CallGetServiceUrlAndTicket(const Granting& granting, ZULUnicodeString& serviceUrl,
                                            ZULUnicodeString& ticket, const ServiceTicketCallback& callback);

    // Registry of running nodes.
    void AddNode(NodeImpl* node, void* owner);
    void RemoveNode(NodeImpl* node);
    void WaitAll(void* owner);
    NodeImpl* GetNode(void* owner);
    void DeleteNodes(void* owner);
    std::size_t GetNodesCount();
    // In-process connection to the running node whose own client id is
    // targetId; false when no such node runs.
    bool LocalConnect(const Client& from, std::uint64_t targetId, std::uint64_t value, LocalIPC& ipc,
                      Engine* engine);

    // Child processes.
    LaunchResult Launch(const std::string& commandLine, const std::string& outputFile,
                        std::map<std::string, std::string> environment, int flags, ExecutePriority priority,
                        Engine* engine, Boxing* boxing, std::atomic<int>* pidOut, const TraceContext& trace);
    int GetProcessStatusAndPid(std::uint64_t record, int& pid, ProcessSupervisor& supervisor, double respawnDelay);
    // The same, with the ended child's command line.
    int GetProcessStatusAndPid(std::uint64_t record, int& pid, std::string& commandLine, ProcessSupervisor& supervisor,
                               double respawnDelay);
    bool HasProcess() const { return !process_.Empty(); }
    std::size_t GetNumProcesses() const { return process_.Size(); }
    std::vector<int> GetPids() const { return process_.GetPids(); }
    int Stop(bool kill) { return process_.Stop(kill); }

    // Errors: one line "<date> [<source>] [pid: <pid>] ERROR: " + message to the sink.
    void PublishError(const std::string& message);
    void PublishError(const std::string& message, const char* source);
    void RegisterErrors(ErrorSink sink);
    // The header of an error line at the given time.
    static std::string FormatErrorHeader(std::uint32_t seconds, std::uint32_t micros, const char* source);

    BinarySentHook OnBinarySent();
    void OnBinarySent(BinarySentHook hook);

private:
    void PublishErrorLocked(const std::string& message, const char* source);

    mutable std::mutex mutex_;
    std::vector<NodeData> nodes_;                   // under mutex_
    Process process_;
    ErrorSink errorSink_;                           // under mutex_
    BinarySentHook onBinarySent_;                   // under mutex_
    ServiceTicketCallback getServiceUrlAndTicket_;  // under mutex_
    HttpGet httpClient_;                            // under mutex_
    std::unique_ptr<const ContextOptions> options_;
    std::string hypervisorUrl_;
    bool useSocket_;
    // An unusable QZ_HYPERVISOR_PORT seen at construction; delivered to the
    // first sink registered, since none exists yet when it is found.
    std::string environmentError_;                  // under mutex_
};

// A context whose nodes never contact a hypervisor.
class NoHypervisorContextImpl : public ContextImpl {
public:
    NoHypervisorContextImpl() : ContextImpl(std::string()) {}
    bool NoHypervisor() const override { return true; }
};

}  // namespace QZ
