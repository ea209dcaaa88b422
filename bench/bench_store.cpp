// Store engine in one process: put, batch commit, get and snapshot on one
// store (1 and 8 threads, 100-byte values), and the shared-memory pool's
// allocate/free beside malloc.  Then a slave store forwarding every get and
// every put+commit to its master over shared memory and TCP (1 and 16
// client threads), beside a redis-server of this run on loopback measured by
// redis-benchmark (SET and GET, the same value size and client counts).
//
// What each form measures: every client has one request outstanding at a
// time (no pipelining on either side), over keys 0..4095, values of 100
// bytes.  threads:1 is one application thread on one slave store, beside
// redis-benchmark -c 1.  threads:16 with own:0 is 16 application threads
// sharing one slave store (one connection to the master); with own:1 each
// of the 16 threads has a slave store of its own (16 connections, as the 16
// connections of redis-benchmark -c 16, which drives them from one thread).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/context/QZContext.h"
#include "runtime/node/QZNodeSettings.h"
#include "store/engine/QZStoreSettings.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/nodes/QZStoreSlaveNode.h"

#include "runtime/context/QZContextImpl.h"
#include "runtime/transport/QZSharedMemoryPool.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"

using namespace QZ;

namespace {

constexpr int kKeys = 4096;
constexpr std::size_t kValueBytes = 100;

Binary value() {
    static char bytes[kValueBytes] = {};
    return Binary(bytes, kValueBytes, nullptr);
}

Store& sharedStore() {
    static Store* store = [] {
        auto* s = new Store();
        for (int k = 0; k < kKeys; ++k) s->Put(Key(static_cast<unsigned long long>(k)), value());
        return s;
    }();
    return *store;
}

void BM_StoreGet(benchmark::State& state) {
    Store& store = sharedStore();
    unsigned long long k = static_cast<unsigned long long>(state.thread_index()) * 131;
    for (auto _ : state) {
        Binary v;
        benchmark::DoNotOptimize(store.Get(Key(k++ % kKeys), v));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_StorePut(benchmark::State& state) {
    Store& store = sharedStore();
    const Binary v = value();
    unsigned long long k = static_cast<unsigned long long>(state.thread_index()) * 131;
    for (auto _ : state) benchmark::DoNotOptimize(store.Put(Key(k++ % kKeys), v));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePut)->Threads(1)->Threads(8)->UseRealTime();

// One put and its commit in a batch of one key.
void BM_StorePutCommit(benchmark::State& state) {
    Store& store = sharedStore();
    const Binary v = value();
    unsigned long long k = static_cast<unsigned long long>(state.thread_index()) * 131;
    for (auto _ : state) {
        Batch batch(store);
        batch.Put(Key(k++ % kKeys), v);
        benchmark::DoNotOptimize(batch.Commit());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePutCommit)->Threads(1)->Threads(8)->UseRealTime();

// A full snapshot of the store's kKeys keys.
void BM_StoreSnapshot(benchmark::State& state) {
    Store& store = sharedStore();
    for (auto _ : state) {
        Snapshot snapshot;
        benchmark::DoNotOptimize(store.CreateSnapshot(snapshot));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSnapshot)->Threads(1)->Threads(8)->UseRealTime();

// Allocate and free one block of the size of a stored cell.
void BM_PoolAllocateFree(benchmark::State& state) {
    static NoHypervisorContextImpl context;
    // Released at exit, so that its segments leave /dev/shm with the run.
    struct Release {
        void operator()(SharedMemoryPool* p) const { p->Release(); }
    };
    static std::unique_ptr<SharedMemoryPool, Release> owned(SharedMemoryPool::Create(context, 1048576, 262144));
    SharedMemoryPool* pool = owned.get();
    unsigned seed = 0, offset = 0;
    void* keep = pool->Allocate(seed, offset, 64);  // keeps the segment open
    for (auto _ : state) {
        unsigned s, o;
        benchmark::DoNotOptimize(pool->Allocate(s, o, kValueBytes + 48));
        pool->Deallocate(s, o);
    }
    if (keep) pool->Deallocate(seed, offset);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolAllocateFree)->Threads(1)->Threads(8)->UseRealTime();

void BM_MallocFree(benchmark::State& state) {
    for (auto _ : state) {
        void* p = std::malloc(kValueBytes + 48);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();


// ---------------------------------------------------------- slave to master

// One master listening on shared memory and TCP, and one slave per link
// that forwards every read (no replicated copy) to it; on demand, 16 more
// slaves per link, one for each client thread of the "own slave" form.
constexpr int kOwnSlaves = 16;

struct Remote {
    Remote() {
        ContextImpl& ctx = *getImpl(context);
        NodeSettings settings;
        settings.SetConnectionType(ConnectionSharedMemory).AddConnectionType(ConnectionSocket);
        settings.SetSocketRange("0").SetOnlyLocal();
        StoreImpl* m = StoreNodeMaster::CreateStore(ctx, "bench", StoreSettings(true, -1), settings);
        if (!m) return;
        master = std::make_unique<Store>(*m);
        auto* node = static_cast<StoreNodeMaster*>(m->GetNode());
        for (ConnectionType type : {ConnectionSharedMemory, ConnectionSocket}) {
            StoreImpl* s = StoreSlaveNode::CreateStore(ctx, "bench", StoreSettings(false, 10000), node->GetUrl(type));
            slaves.push_back(s ? std::make_unique<Store>(*s) : nullptr);
        }
        for (int k = 0; k < kKeys; ++k) master->Put(Key(static_cast<unsigned long long>(k)), value());
    }
    // The slave of client thread `thread` on link (made with the others on
    // first use, by one thread).
    Store* Own(int link, int thread) {
        std::call_once(ownMade, [this] {
            if (!master) return;
            auto* node = static_cast<StoreNodeMaster*>(getImpl(*master)->GetNode());
            for (ConnectionType type : {ConnectionSharedMemory, ConnectionSocket})
                for (int t = 0; t < kOwnSlaves; ++t) {
                    StoreImpl* s = StoreSlaveNode::CreateStore(*getImpl(context), "bench", StoreSettings(false, 10000),
                                                              node->GetUrl(type));
                    own.push_back(s ? std::make_unique<Store>(*s) : nullptr);
                }
        });
        const std::size_t at = static_cast<std::size_t>(link * kOwnSlaves + thread);
        return thread < kOwnSlaves && at < own.size() ? own[at].get() : nullptr;
    }
    Context context{Context::noHypervisor{}};
    std::unique_ptr<Store> master;
    std::vector<std::unique_ptr<Store>> slaves;  // shared memory, TCP
    std::once_flag ownMade;
    std::vector<std::unique_ptr<Store>> own;  // kOwnSlaves on shared memory, then kOwnSlaves on TCP
};

// Made on first use; destroyed by main once the benchmarks ran, before the
// program exits, so that the master's pool and the listeners' rendezvous
// segments leave /dev/shm with the run.
Remote* gRemote = nullptr;

Remote& remote() {
    static Remote* r = gRemote = new Remote();
    return *r;
}

// range(1) 0: every client thread on the one slave of the link ("shared
// slave"); 1: each client thread on a slave of its own ("own slave").
Store* remoteSlave(benchmark::State& state) {
    const int link = static_cast<int>(state.range(0));
    if (state.range(1)) return remote().Own(link, state.thread_index());
    return link < static_cast<int>(remote().slaves.size()) ? remote().slaves[link].get() : nullptr;
}

// What the whole process spent per request, every thread of it (the
// client threads and the nodes' threads): processor time and context
// switches.  Less sensitive than the rate to what else runs on the machine.
// Taken by the first client thread around its loop; the threads start
// together and run the same number of iterations.
class ProcessCost {
public:
    explicit ProcessCost(const benchmark::State& state) : first_(state.thread_index() == 0) {
        if (first_) Read(cpu_, switches_);
    }
    void Report(benchmark::State& state) const {
        if (!first_ || state.iterations() == 0) return;
        double cpu = 0, switches = 0;
        Read(cpu, switches);
        const double requests = static_cast<double>(state.iterations()) * state.threads();
        state.counters["proc_cpu_us/req"] = (cpu - cpu_) * 1e6 / requests;
        state.counters["ctx_switches/req"] = (switches - switches_) / requests;
    }

private:
    static void Read(double& cpu, double& switches) {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    }
    bool first_;
    double cpu_ = 0, switches_ = 0;
};

void BM_SlaveGet(benchmark::State& state) {
    Store* store = remoteSlave(state);
    if (!store) {
        state.SkipWithError("no slave store");
        return;
    }
    unsigned long long k = static_cast<unsigned long long>(state.thread_index()) * 131;
    const ProcessCost cost(state);
    for (auto _ : state) {
        Binary v;
        if (store->Get(Key(k++ % kKeys), v) != S_OK) state.SkipWithError("get failed");
    }
    cost.Report(state);
    state.SetItemsProcessed(state.iterations());
}
// Slave-store forms, {link (0 shared memory, 1 TCP), own slave per thread}:
// 1 and 16 client threads on the link's one slave, and 16 client threads
// each on a slave of its own.
void sharedSlaveForms(benchmark::internal::Benchmark* b) {
    b->ArgNames({"tcp", "own"})->Args({0, 0})->Args({1, 0})->Threads(1)->Threads(16)->UseRealTime();
}
void ownSlaveForms(benchmark::internal::Benchmark* b) {
    b->ArgNames({"tcp", "own"})->Args({0, 1})->Args({1, 1})->Threads(kOwnSlaves)->UseRealTime();
}
BENCHMARK(BM_SlaveGet)->Apply(sharedSlaveForms);
BENCHMARK(BM_SlaveGet)->Apply(ownSlaveForms);

void BM_SlavePutCommit(benchmark::State& state) {
    Store* store = remoteSlave(state);
    if (!store) {
        state.SkipWithError("no slave store");
        return;
    }
    const Binary v = value();
    unsigned long long k = static_cast<unsigned long long>(state.thread_index()) * 131;
    const ProcessCost cost(state);
    for (auto _ : state) {
        Batch batch(*store);
        batch.Put(Key(k++ % kKeys), v);
        if (FAILED(batch.Commit())) state.SkipWithError("commit failed");
    }
    cost.Report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SlavePutCommit)->Apply(sharedSlaveForms);
BENCHMARK(BM_SlavePutCommit)->Apply(ownSlaveForms);

// ------------------------------------------------------------- redis peer

// A redis-server of this run on a free loopback port; only its own pid is
// ever signalled.
struct RedisPeer {
    RedisPeer() {
        for (int candidate = 26379 + (::getpid() % 2000); candidate < 65000 && pid <= 0; candidate += 97) {
            const std::string portText = std::to_string(candidate);
            const pid_t child = ::fork();
            if (child == 0) {
                std::freopen("/dev/null", "w", stdout);
                ::execlp("redis-server", "redis-server", "--port", portText.c_str(), "--bind", "127.0.0.1", "--save",
                         "", "--appendonly", "no", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (child < 0) return;
            // A port already taken ends the server at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == 0) {
                pid = child;
                port = candidate;
            } else if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
                return;  // not installed
            }
        }
    }
    ~RedisPeer() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
    int port = 0;
};

// Requests per second of one redis-benchmark test, or 0.
double redisRate(int port, const char* test, int clients) {
    const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(port) + " -t " + test +
                                " -n 100000 -c " + std::to_string(clients) + " -d " + std::to_string(kValueBytes) +
                                " -r " + std::to_string(kKeys) + " --csv 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return 0;
    char line[512];
    double rate = 0;
    while (std::fgets(line, sizeof line, out)) {
        // "SET","123456.79",... (a header line first in newer versions)
        const char* comma = std::strchr(line, ',');
        if (comma && comma[1] == '"' && rate == 0) rate = std::atof(comma + 2);
    }
    ::pclose(out);
    return rate;
}

// Reports redis-benchmark's figure as items per second of one iteration.
void BM_RedisPeer(benchmark::State& state, const char* test) {
    static RedisPeer* peer = new RedisPeer();
    static const bool stopAtExit = [] {
        std::atexit([] { delete peer; });
        return true;
    }();
    (void)stopAtExit;
    if (peer->pid <= 0) {
        state.SkipWithError("redis-server not started");
        return;
    }
    double rate = 0;
    for (auto _ : state) rate = redisRate(peer->port, test, static_cast<int>(state.range(0)));
    if (rate <= 0) state.SkipWithError("redis-benchmark gave no figure");
    state.counters["items_per_second"] = rate;
}
// SET runs first: the GETs then find a value of kValueBytes under their
// keys, as the store's gets do, instead of answering nil.
BENCHMARK_CAPTURE(BM_RedisPeer, set, "set")->ArgName("clients")->Arg(1)->Arg(16)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_RedisPeer, get, "get")->ArgName("clients")->Arg(1)->Arg(16)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Slaves first (the member order), then the master and the context.
    delete gRemote;
    gRemote = nullptr;
    return 0;
}
