/*
 * Keeps the codecs for node ids, store keys and timestamps in two process-wide tables of atomic
 * function pointers. Registration stores each pointer with release order and the getters load it
 * with acquire order into a plain struct, so a thread that sees a pointer also sees what was
 * written before its registration.
 */
#include "foundation/binary/QZBinaryHooks.h"

#include <atomic>

namespace QZ {

namespace {

// Each entry is published on its own; any thread may read them.
struct {
    std::atomic<decltype(NodeIdCodec::write)> write{nullptr};
    std::atomic<decltype(NodeIdCodec::read)> read{nullptr};
} gNodeId;

struct {
    std::atomic<decltype(StoreCodec::writeKeys)> writeKeys{nullptr};
    std::atomic<decltype(StoreCodec::readKeys)> readKeys{nullptr};
    std::atomic<decltype(StoreCodec::writeTimestamp)> writeTimestamp{nullptr};
    std::atomic<decltype(StoreCodec::readTimestamp)> readTimestamp{nullptr};
} gStore;

}  // namespace

void registerNodeIdCodec(const NodeIdCodec& codec) noexcept {
    gNodeId.write.store(codec.write, std::memory_order_release);
    gNodeId.read.store(codec.read, std::memory_order_release);
}

void registerStoreCodec(const StoreCodec& codec) noexcept {
    gStore.writeKeys.store(codec.writeKeys, std::memory_order_release);
    gStore.readKeys.store(codec.readKeys, std::memory_order_release);
    gStore.writeTimestamp.store(codec.writeTimestamp, std::memory_order_release);
    gStore.readTimestamp.store(codec.readTimestamp, std::memory_order_release);
}

// The entries are loaded one by one, so a call that overlaps a registration can return a new write
// beside an old read. Callers test the entry they use for null.
NodeIdCodec nodeIdCodec() noexcept {
    NodeIdCodec c;
    c.write = gNodeId.write.load(std::memory_order_acquire);
    c.read = gNodeId.read.load(std::memory_order_acquire);
    return c;
}

StoreCodec storeCodec() noexcept {
    StoreCodec c;
    c.writeKeys = gStore.writeKeys.load(std::memory_order_acquire);
    c.readKeys = gStore.readKeys.load(std::memory_order_acquire);
    c.writeTimestamp = gStore.writeTimestamp.load(std::memory_order_acquire);
    c.readTimestamp = gStore.readTimestamp.load(std::memory_order_acquire);
    return c;
}

}  // namespace QZ
