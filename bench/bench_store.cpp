// Store engine in one process: put, batch commit, get and snapshot on one
// store (1 and 8 threads, 100-byte values), and the shared-memory pool's
// allocate/free beside malloc.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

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
    static SharedMemoryPool* pool = SharedMemoryPool::Create(context, 1048576, 262144);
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

}  // namespace

BENCHMARK_MAIN();
