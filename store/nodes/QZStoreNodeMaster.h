// The master copy of a store: a node of the hypervisor process, member of the
// pool "qz.store." + name, that serves the slaves of its machine, replicates
// their writes to the other masters of the pool and applies theirs, and
// answers outside clients.  Every handler runs on the node's compute thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZChannelId.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/pools/QZNodePool.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestamp.h"
#include "store/engine/QZTimestampValue.h"
#include "store/nodes/QZStoreNode.h"
#include "store/protocol/QZStoreProtocol.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class ChannelInfos;
class ContextImpl;
class NodeImpl;
class Results;
class StoreImpl;
class StoreFixedHeader;
struct StoreSettings;

class StoreNodeMaster : public Node, public StoreNode {
public:
    // Broadcasts not yet acknowledged by every other master, and the
    // requests held behind them.
    struct PendingRequestsWithCounter {
        std::int32_t count = 0;
        std::deque<std::pair<Binary, Channel>> requests;
    };

    // The eldest version that a set of peers (slaves, or other masters'
    // slaves) still needs, kept pinned in the history.  Compute thread.
    class CommonTimestamp {
    public:
        CommonTimestamp(StoreImpl& store, StoreNodeMaster* master) : store_(store), master_(master) {}
        // Without force a slot only moves to an older version.  True when the
        // slot moved to a younger one.
        bool SetTimestamp(std::uint32_t index, const TimestampValue& value, bool force, bool broadcast);
        void UpdateTimestamp(bool broadcast);
        TimestampValue GetTimestampValue() const;
        std::size_t Size() const { return values_.size(); }
        void Clear();
        void SetMaster(StoreNodeMaster* master) { master_ = master; }

    private:
        StoreImpl& store_;
        StoreNodeMaster* master_;
        std::vector<TimestampValue> values_;
        std::map<TimestampValue, std::set<std::uint32_t>, TimestampValue::Comparator> byValue_{
            TimestampValue::Comparator(&store_)};
        Timestamp timestamp_;
    };

    // A master store of name in context, its node started with the given
    // listeners (the hypervisor asks for more as peers need them); null when
    // the node cannot be made.  The store owns the node; Store(*result) is
    // the application's handle.  StoreImpl::Create makes master stores the
    // same way, with no listener given.
    static StoreImpl* CreateStore(ContextImpl& context, const std::string& name, const StoreSettings& settings,
                                  const NodeSettings& nodeSettings = NodeSettings());
    // Makes, attaches and starts the master node of store.
    static bool StartNode(StoreImpl& store, ContextImpl& context, const NodeSettings& nodeSettings);

    StoreNodeMaster(const ContextImpl& context, NodeImpl& node, StoreImpl& store, const std::string& name);
    ~StoreNodeMaster() override;

    int OnBinary(const Binary& message, Channel& channel) override;
    // A peer's connection ended: a master awaited on it is no longer awaited
    // and what it was owed is forgotten (compute thread).
    void OnNodeDisconnect(const ChannelId& channel) override;

    SharedMemoryPool* GetSharedMemoryPool() const override { return sharedMemoryPool_; }
    StoreImpl& GetStore() const { return store_; }
    // Any thread: Reset and Load run on the compute thread, which owns the
    // node's state, and wait for it.
    void Finalize() override;
    HRESULT Reset() override;
    HRESULT Save(const std::string& path) override;
    HRESULT Load(const std::string& path) override;

    // Who may send the writing requests from outside (put, commit, key
    // creation, observation); by default a peer whose connection carries a
    // validated CAS user.
    void SetWebAuthorization(std::function<bool(const ChannelInfos&)> check);
    // Whether the message recorder runs (code 38 then hides this master's
    // address).  The recorder lives above the store: the hypervisor registers
    // its check at start-up; without one nothing is recorded.
    static void SetRecordingCheck(bool (*active)());
    static bool IsRecording();

    // How long requests are held for a master that greeted this one but has
    // not declared itself yet, and how many named keys one peer may create.
    static constexpr double kDeclarationWaitSeconds = 30;
    static constexpr std::uint64_t kMaxNamedKeysPerPeer = 1u << 18;
    // Get answers one slave may have in flight before its oldest hold goes.
    static constexpr std::size_t kMaxSlaveValues = 1024;

    HRESULT WriteMasterIdentifiers(BinaryWriter& writer);
    HRESULT ReadMasterIdentifiers(BinaryReader& reader, unsigned* senderIndex);

    int Broadcast(Results& results, const Binary& message);
    HRESULT BroadcastRollback(const TimestampValue& target, const TimestampValue& second, std::uint8_t phase,
                              Results* results, const Channel* channel);
    void BroadcastEldestTimestamp(const TimestampValue& value);

    bool IsPendingRequest(const TimestampValue& t, const Binary& message, const Channel& channel, bool read);
    void SetPendingRequests(const TimestampValue& t, bool readOnly);
    int AnswerPendingRequests(const TimestampValue& t, bool readOnly);
    void AnswerPendingRequests(std::deque<std::pair<Binary, Channel>>& queue);
    TimestampValue EldestPendingRequestTimestampValue() const;
    void AddEarlyRequests(const Binary& message, const Channel& channel);
    void AnswerEarlyRequests();

    // Values sent by reference to a slave, one hold per get answer: a
    // slave's threads read at once, each releasing the value it was sent.
    void HoldSlaveValue(std::uint32_t index, StorePointer* cell);
    // Lets go of one hold on the block (seed, offset); false when none.
    bool ReleaseSlaveValue(std::uint32_t index, std::uint32_t seed, std::uint32_t offset);
    void ReleaseSlaveValues(std::uint32_t index);
    void SetSlaveKeyIndex(std::uint32_t index, KeyIndex* index_);

    // Introspection for monitoring: compute thread.
    int GetMastersCount() const { return masters_; }
    int GetSlavesCount() const { return slaves_; }
    const HypervisorIdentifier& GetIdentifier() const { return identifier_; }

private:
    using Handler = void (StoreNodeMaster::*)(const Binary&, BinaryReader&, Channel&, int&);
    using Queue = std::deque<std::pair<Binary, Channel>>;
    using PendingMap = std::map<std::uint64_t, PendingRequestsWithCounter*>;

    void ConnectToMasters(const std::string& name);
    // Runs work on the compute thread (at once when called there or once
    // the node has stopped) and gives its result; E_ABORT when the node
    // stops before it ran.
    HRESULT RunOnCompute(const std::function<HRESULT()>& work);
    // Reads the path a peer names and keeps it inside the store directory:
    // false for a short message; otherwise rc tells whether resolved may be used.
    bool ReadConfinedPath(BinaryReader& reader, std::string& resolved, HRESULT& rc) const;
    bool IsWebAuthorized(const Channel& channel) const;
    // A slave index read from a message names a slave between its code 1
    // and its code 2, and only on the connection that registered it.
    bool ValidSlave(std::uint32_t index) const { return index < slaveLive_.size() && slaveLive_[index]; }
    bool ValidSlave(std::uint32_t index, const Channel& channel) const {
        return ValidSlave(index) && getImpl(channel) && slaveLinks_[index] == channel.GetClient();
    }
    // Whether channel is one of this store's pool links, which the
    // hypervisor makes between its masters: only those act as a master.
    bool IsMasterLink(const Channel& channel) const;
    bool IsSlaveLink(const Channel& channel) const;
    // Values by reference come only over links that share this machine's memory.
    static bool SharesMemory(const Channel& channel);
    // No longer waits for master s to declare itself; held requests go on.
    void EndAwait(std::uint32_t s);
    void TakeEarlyRequests();
    // Sends a put to the other masters (code 18) when there are any.
    // A slave's put or commit: records the slave's timestamp and answers it
    // when it asked for one; the answer's result, or 0.
    int AnswerSlaveWrite(std::uint32_t index, const TimestampValue& t, bool wantTimestamp, Channel& channel);
    int ReplicatePut(std::uint64_t key, StorePointer* cell, const TimestampValue& t, bool wantTimestamp);
    int ReplicateCommit(const KeyIndex& index, const TimestampValue& t, bool wantTimestamp);
    int EmitToSlaves(const Binary& message);
    Binary IdentifiersAndRanges(std::uint8_t code);

    // Handlers, by code (QZStoreMasterHandlers.cpp).
    void OnDoNothing(const Binary&, BinaryReader&, Channel&, int&);
    void OnSlaveConnect(const Binary&, BinaryReader&, Channel&, int&);
    void OnRelease(const Binary&, BinaryReader&, Channel&, int&);
    void OnMasterConnect(const Binary&, BinaryReader&, Channel&, int&);
    void OnDeclareMasters(const Binary&, BinaryReader&, Channel&, int&);
    void OnMasterDisconnect(const Binary&, BinaryReader&, Channel&, int&);
    void OnWaitMasters(const Binary&, BinaryReader&, Channel&, int&);
    void OnGet(const Binary&, BinaryReader&, Channel&, int&);
    void OnGetFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnSnapshotFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnPut(const Binary&, BinaryReader&, Channel&, int&);
    void OnPutFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnCommit(const Binary&, BinaryReader&, Channel&, int&);
    void OnCommitFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    bool ReadMasterWrite(const Binary& message, BinaryReader& reader, Channel& channel, std::size_t headerSize,
                         StoreFixedHeader& header, HypervisorIdentifier& sender, unsigned& m, TimestampValue& v,
                         int& result);
    void HoldMasterTimestamp(unsigned master, const TimestampValue& next);
    void OnMasterPut(const Binary&, BinaryReader&, Channel&, int&);
    void OnMasterCommit(const Binary&, BinaryReader&, Channel&, int&);
    void OnRollback(const Binary&, BinaryReader&, Channel&, int&);
    void OnTreatSnapshot(const Binary&, BinaryReader&, Channel&, int&);
    void OnSetEldestTimestamp(const Binary&, BinaryReader&, Channel&, int&);
    void OnSetPersistent(const Binary&, BinaryReader&, Channel&, int&);
    void OnReset(const Binary&, BinaryReader&, Channel&, int&);
    void OnMasterReset(const Binary&, BinaryReader&, Channel&, int&);
    void OnLastSnapshotFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnCreateKeys(const Binary&, BinaryReader&, Channel&, int&);
    void OnKeyRangeIndexCompletion(const Binary&, BinaryReader&, Channel&, int&);
    void OnKeyRangeIndexCompleted(const Binary&, BinaryReader&, Channel&, int&);
    void OnCreateObserverFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnReadKeysFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnCreateKeysFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnGetTimestamps(const Binary&, BinaryReader&, Channel&, int&);
    void OnGetOldestTimestamp(const Binary&, BinaryReader&, Channel&, int&);
    void OnGetLocalMasterIdentifierFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnDeleteObserverFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnStoreNodeDisconnectFromWeb(const Binary&, BinaryReader&, Channel&, int&);
    void OnUpdateGlobalData(const Binary&, BinaryReader&, Channel&, int&);
    void OnSave(const Binary&, BinaryReader&, Channel&, int&);
    void OnLoad(const Binary&, BinaryReader&, Channel&, int&);
    void RollbackFromMaster(const Binary&, BinaryReader&, Channel&, int&, std::uint8_t phase);

    static const std::array<Handler, StoreOp::Count>& HandlerTable();

    StoreImpl& store_;          // not owned: the store owns this node
    NodePool pool_;             // set once at start-up
    // Compute thread, all of the following.
    // By slave index, one reference per get answer not yet released, oldest
    // first; at most kMaxSlaveValues, past which the oldest is let go.
    std::vector<std::vector<StorePointer*>> slaveValues_;
    std::vector<KeyIndex*> slaveKeyIndexes_;
    std::vector<bool> slaveLive_;
    std::vector<Client> slaveLinks_;  // the connection each index was given to
    CommonTimestamp slaveTimestamps_;
    CommonTimestamp masterTimestamps_;
    PendingMap readPending_;
    PendingMap writePending_;
    HypervisorIdentifier identifier_;
    int masters_ = 0;
    int slaves_ = 0;
    Queue* earlyRequests_ = nullptr;
    std::set<std::uint32_t> awaitedMasters_;
    std::map<std::uint32_t, std::pair<ChannelId, std::uint64_t>> awaitedLinks_;  // link and wait number
    std::uint64_t awaits_ = 0;
    std::map<ChannelId, std::uint64_t> namedKeysByPeer_;
    std::function<bool(const ChannelInfos&)> webAuthorization_;
    SharedMemoryPool* sharedMemoryPool_ = nullptr;  // set at construction
};

}  // namespace QZ
