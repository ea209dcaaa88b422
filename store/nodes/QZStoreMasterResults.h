// The answer receivers of a master's broadcasts to the other masters: when
// every other master has answered, the requests held behind the broadcast are
// handled again, a value replaced meanwhile goes to the history, or a
// rollback is completed.  Every call runs on the master node's compute thread.
#pragma once

#include <cstdint>

#include "runtime/channels/QZChannel.h"
#include "runtime/results/QZResults.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class StoreImpl;
class StoreNodeMaster;

// Answers nobody waits for.
class StoreNodeResults : public Results {
public:
    explicit StoreNodeResults(Node& node) : Results(node) {}

protected:
    ~StoreNodeResults() override = default;
};

// Holds the master's reads (and, unless readOnly, writes) at timestamp until
// every other master has ended its answers.
class StoreMasterWriteResults : public StoreNodeResults {
public:
    StoreMasterWriteResults(StoreNodeMaster& master, const TimestampValue& timestamp, bool readOnly);

protected:
    ~StoreMasterWriteResults() override;
    StoreNodeMaster& master_;
    TimestampValue timestamp_;
    bool readOnly_;
};

class StoreMasterPutResults : public StoreMasterWriteResults {
public:
    StoreMasterPutResults(StoreNodeMaster& master, const TimestampValue& timestamp, StoreImpl& store,
                          std::uint64_t key, StorePointer& cell);
    int Join() override;

protected:
    ~StoreMasterPutResults() override;

private:
    StoreImpl& store_;
    std::uint64_t key_;
    StorePointer* cell_;  // one reference
};

class StoreMasterCommitResults : public StoreMasterWriteResults {
public:
    StoreMasterCommitResults(StoreNodeMaster& master, const TimestampValue& timestamp, StoreImpl& store,
                             const KeyIndex& index);
    int Join() override;

protected:
    ~StoreMasterCommitResults() override;

private:
    StoreImpl& store_;
    KeyIndex index_;  // one reference on each cell
};

// Phase 1 of a rollback: collects the other masters' eldest pending
// versions, then rolls back, sends phase 2 and answers the slave.
class StoreMasterRollbackResults : public StoreMasterWriteResults {
public:
    StoreMasterRollbackResults(StoreNodeMaster& master, const TimestampValue& target, StoreImpl& store,
                               const TimestampValue& eldest, const Channel& channel);
    int OnBinary(const Binary& body, Channel& channel) override;
    int Join() override;

protected:
    ~StoreMasterRollbackResults() override;

private:
    StoreImpl& store_;
    TimestampValue eldest_;
    bool done_ = false;
    Channel channel_;
};

}  // namespace QZ
