// The node of a slave store: it selects one master of the pool
// "qz.store." + name (or connects to a master's address), forwards every read
// and write the store cannot do alone, and applies the master's events.
//
// Threads.  The forwarding operations run on application threads, usually
// with the store's lock held, and block until the master has answered (a put
// or a commit lets the write lock go while it waits); they are refused on
// this node's compute thread.  The thread that reads an answer to a
// forwarded request hands it to its waiting caller.  The compute thread
// handles the events; it only tries the store's lock and re-sends an event to
// itself while the lock is busy, so it never waits for a blocked holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/ids/QZUrl.h"
#include "foundation/platform/QZReaderWriterMutex.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/node/QZNode.h"
#include "store/nodes/QZStoreNodeSlave.h"

namespace QZ {

class BinaryReader;
class ContextImpl;
class NodeImpl;
class Semaphore;
class SharedMemoryPool;
class StoreAnswerWait;
class StoreImpl;
class StoreSlaveWriteResults;
struct StoreSlaveWriteAnswer;
struct StoreSettings;

class StoreSlaveNode : public Node, public StoreNodeSlave {
public:
    // Makes, attaches and starts the slave node of store, selects its master
    // (master: that address instead of the hypervisor's choice) and waits for
    // the connect handshake within the settings' time-out.  False when the
    // node cannot run or the master gave no usable clock.
    static bool StartNode(StoreImpl& store, ContextImpl& context, const StoreSettings& settings,
                          const Url* master = nullptr);
    // A slave store connected to the master at that address; null when it
    // cannot be had.  Store(*result) is the application's handle.
    static StoreImpl* CreateStore(ContextImpl& context, const std::string& name, const StoreSettings& settings,
                                  const Url& master);

    StoreSlaveNode(NodeImpl& node, StoreImpl& store, const std::string& name, int mode);
    ~StoreSlaveNode() override;

    int OnBinary(const Binary& message, Channel& channel) override;

    // StoreNode
    SharedMemoryPool* GetSharedMemoryPool() const override { return sharedMemoryPool_.load(); }
    void Finalize() override;
    HRESULT Reset() override;
    HRESULT Save(const std::string& path) override;
    HRESULT Load(const std::string& path) override;

    // StoreNodeSlave
    HRESULT Get(std::uint64_t key, const TimestampValue& at, StorePointer*& cell) override;
    HRESULT Put(std::uint64_t key, StorePointer& cell, TimestampImpl* timestamp, StorePointer* displaced) override;
    HRESULT Commit(BatchImpl& batch, TimestampImpl* timestamp, KeyIndex& displaced) override;
    HRESULT Rollback(const TimestampValue& target, TimestampValue& created) override;
    HRESULT FillSnapshot(SnapshotImpl& snapshot) override;
    HRESULT MoveSnapshot(bool previous, const TimestampValue& at, KeyIndex& index, bool allKeys,
                         TimestampValue& reached) override;
    HRESULT LastSnapshot(const TimestampValue& at, KeyIndex& index, bool allKeys, TimestampValue& reached,
                         std::vector<Key>& changed) override;
    HRESULT LastSnapshot(const TimestampValue& at, KeyIndex& index, bool allKeys, TimestampValue& reached,
                         std::vector<int>& changed);
    HRESULT SetPersistent(const TimestampValue& value) override;
    HRESULT CreateKeys(unsigned long n, std::uint64_t& last, const char* name) override;
    HRESULT SetEldest(TimestampValue& value, bool onlyIfOlder, bool lock) override;
    HRESULT UpdateGlobalData(TimestampValue& begin, TimestampValue& end) override;
    HRESULT GetOldestTimestamp(TimestampValue& value) override;
    HRESULT GetTimestampValues(const TimestampValue& first, const TimestampValue& second,
                               std::vector<TimestampValue>& out, const std::vector<Key>* keys) override;
    HRESULT WaitMastersAnswers(const TimestampValue& value, bool barrier) override;
    bool IsMasterDistant() const override { return masterDistant_.load(); }
    void UnlockTask() override;

    // The connect handshake: the master's clock cell (one reference held by
    // this node), or null when no usable answer came within timeoutMs (-1:
    // no limit).
    StorePointer* GetGlobalData(int timeoutMs);
    // Sends request to `to` and waits for its answer: 0 and the answer
    // without its code byte in *answer (the caller deletes it), else E_FAIL;
    // E_ABORT when no end came within the forward time-out.
    HRESULT SendAndReceive(NodeId& to, const Binary& request, Binary*& answer);
    std::uint32_t GetSlaveIndex() const { return slaveIndex_.load(); }
    bool IsConnected() const { return connected_.load(); }

    // Readers of the master's answers, after their code byte.  Each stops at
    // the first field the answer does not hold, and refuses a count that the
    // bytes left cannot hold before reading any entry.
    // i32 rc, u8 by value, the value; cell null for the none form.
    static HRESULT ReadGetAnswer(const Binary& answer, StoreImpl& store, std::int32_t& rc, StorePointer*& cell);
    // The reference a get answer carries (size, seed, offset); size is the
    // null marker when it carries none (by value, absent, or cut short).
    static void GetAnswerReference(const Binary& answer, std::uint64_t& size, std::uint32_t& seed,
                                   std::uint32_t& offset);
    static HRESULT ReadRcAndTimestamp(BinaryReader& reader, std::int32_t& rc, TimestampValue& t);
    // i32 n, then n u64 keys appended.
    static HRESULT ReadChangedKeys(BinaryReader& reader, std::vector<Key>& changed);
    // u32 n, then n short timestamps appended.
    static HRESULT ReadTimestampValues(BinaryReader& reader, std::vector<TimestampValue>& out);
    StoreImpl& GetStore() const { return store_; }

private:
    // Values travel by reference exactly when the store has a context, the
    // master shares this machine's memory and the link to it maps it too
    // (in-process or shared-memory rings; never TCP).
    bool ByReference() const;
    // The master-identifier block, queued, then declared when the store's
    // lock is free.
    HRESULT ReadMasterIdentifiers(BinaryReader& reader);
    void UnlockedDeclareAll();
    // The master's events and the connect answer (compute thread).
    void OnConnectAnswer(BinaryReader& reader);
    void OnDeclarations(const Binary& message, BinaryReader& reader);
    void OnResetEvent(const Binary& message);
    void SendToSelf(const Binary& message);
    // Reads the key index of a snapshot answer into index (by reference:
    // merged, then the master is told to let go of its copy).
    HRESULT ReadSnapshotIndex(BinaryReader& reader, KeyIndex& index);
    // The answer of a request that carries i32 rc then a short timestamp.
    HRESULT ReadSnapshotAnswer(const Binary& request, KeyIndex& index, TimestampValue& reached,
                               std::vector<Key>* changed, bool previous);
    HRESULT SendWithoutWait(const Binary& message);
    // Sends a write with the store's write lock held, lets the lock go while
    // waiting for its end (within the forward time-out) and gives the
    // answered version to timestamp (may be null).  The lock is taken back
    // only when timestamp is set or fileAfter (a displaced value to file).
    HRESULT WaitWrite(StoreSlaveWriteResults& results, const Binary& request, StoreSlaveWriteAnswer& answer,
                      TimestampImpl* timestamp, bool fileAfter);
    // A write's version: pinned and given to timestamp (store's write lock held).
    void SetValue(TimestampImpl& timestamp, const TimestampValue& value);
    // Waits for the end of a forwarded request, within the forward time-out.
    HRESULT WaitForEnd(StoreAnswerWait& end) const;

    StoreImpl& store_;  // not owned: the store owns this node
    const int mode_;
    NodeId masterId_;  // set before the node is shared
    NodeId selfId_;    // set before the node is shared
    std::atomic<std::uint32_t> slaveIndex_{0};     // written by the connect answer
    std::atomic<bool> masterDistant_{false};        // written by the connect answer
    std::atomic<bool> linkSharesMemory_{false};     // written by the connect answer
    std::atomic<int> forwardTimeoutMs_{60000};      // set before the node is shared
    std::atomic<bool> connected_{false};            // a usable connect answer was read
    std::atomic<StorePointer*> globalData_{nullptr};  // one reference; set by the connect answer
    std::atomic<std::uint64_t> lastCreatedKey_{0};  // written by the answer 30
    std::atomic<SharedMemoryPool*> sharedMemoryPool_{nullptr};  // set by the connect answer
    // Guards eldest_ and declarations_.  Order: the store's lock, then this.
    mutable ReaderWriterMutex mutex_;
    TimestampValue eldest_;
    std::deque<std::pair<std::uint32_t, HypervisorIdentifier>> declarations_;
    // Entries in declarations_, written under mutex_: read without it, so that
    // a lock release with nothing queued skips mutex_.
    std::atomic<std::size_t> declarationsQueued_{0};
};

}  // namespace QZ
