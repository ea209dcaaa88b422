// The handler of each operation code of a master store node.  Every handler
// runs on the node's compute thread, reads its message through bounds-checked
// readers (a short message fails at its first missing field and nothing is
// answered), and takes the store's write lock around the store algorithms
// that require it; the common-eldest slots are set outside that lock.
#include <array>
#include <cmath>
#include <vector>

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/platform/QZPlatform.h"
#include "runtime/node/QZNodeImpl.h"
#include "runtime/transport/QZSharedMemPtr.h"
#include "runtime/transport/QZSharedMemoryPool.h"
#include "store/engine/QZSnapshotImpl.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreMasterResults.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/protocol/QZStoreMessages.h"

namespace QZ {
namespace {

// Key creation per request is bounded: the answer of code 35 lists every key.
constexpr std::uint64_t kMaxKeysPerRequest = 1u << 20;

// Requests that depend on no particular version pass it to IsPendingRequest, and it fills the
// timestamp slot of a slave or master that names no version.
const TimestampValue kAny;  // the invalid timestamp: at or after every entry

// The callers chain their writes with && and hand the outcome over as ok, so one failed write
// anywhere means that no partial answer leaves. Otherwise the channel's own return value becomes
// the handler's result.
int answer(Channel& channel, BinaryWriter& writer, bool ok) {
    if (!ok) return E_OUTOFMEMORY;
    return channel.AnswerBinary(writer.CreateBinary(true));
}

// The full form split around a fixed header: time and word in the header,
// the master's identifier (when the word says so) in the body.
HRESULT readSplitTimestamp(const StoreFixedHeader& header, BinaryReader& reader, StoreImpl& store,
                           TimestampValue& out) {
    const std::uint32_t word = header.U32(StoreHeader::kExt);
    out = TimestampValue(header.U64(StoreHeader::kTime), word);
    // The constructor masks the word down to the index bits, so the flag has to be put back:
    // 0x80000001 first gives index 1 without the flag, then the flag returns. The index is still
    // only the marker until the next line resolves it.
    if (word & TimestampValue::kNextFlag) out.SetNext();
    return out.CorrectAfterForeignSending(reader, store);
}

// Positions reader at the body after a fixed header; E_FAIL when the message
// ends with the header.
HRESULT seekBody(BinaryReader& reader, std::size_t headerSize) { return reader.Seek(headerSize); }

// A user key list read on the compute thread.  Only this thread adds key
// ranges to a master, so a key that cannot be translated now never will be:
// such a list is refused at once instead of after the engine's retries, and a
// count that the message cannot hold is refused before anything is read.
HRESULT readUserKeys(StoreImpl& store, const Binary& message, BinaryReader& reader, std::vector<Key>& keys) {
    // The list is read twice, first to check each key and then by ReadKeys, which starts again at
    // the sender's identifier. The position is kept so that the second pass begins where the first
    // did.
    const std::size_t start = reader.Tell();
    HypervisorIdentifier sender;
    std::uint64_t count = 0;
    if (FAILED(sender.Read(reader)) || FAILED(reader.ReadUint64(count))) return E_FAIL;
    // Dividing the remaining bytes instead of multiplying the count keeps a huge count from
    // overflowing. With 24 bytes left, a count of 3 passes and 4 is refused. This also is why the
    // reads in the loop below need no check of their own.
    if (count > (message.GetSize() - reader.Tell()) / 8) return E_FAIL;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t key = 0;
        reader.ReadUint64(key);
        if (StoreImpl::IsCreatedKey(key) && store.TranslateKey(sender, key) == 0) return E_FAIL;
    }
    if (FAILED(reader.Seek(start))) return E_FAIL;
    return store.ReadKeys(reader, keys);
}

// A put changes the store when the clock moved.
bool clockMoved(StoreImpl& store, const TimestampValue& before) {
    // The earlier value must have been read in the same hold of the write lock as the put and this
    // call. Otherwise a step made by another write would be taken for this one's.
    return !store.MasterGetGlobalTimestampPtr()->GetTimeBegin().IsEqual(before);
}

}  // namespace

// Maps operation codes to handlers. The table is built once, on the first call, by the initializer
// of a local static, which the language makes thread-safe. It starts value-initialized, so a code
// that gets no line below holds a null member pointer. A new operation needs its line here as well
// as its handler.
const std::array<StoreNodeMaster::Handler, StoreOp::Count>& StoreNodeMaster::HandlerTable() {
    static const std::array<Handler, StoreOp::Count> table = [] {
        std::array<Handler, StoreOp::Count> t{};
        t[StoreOp::DoNothing] = &StoreNodeMaster::OnDoNothing;
        t[StoreOp::SlaveConnect] = &StoreNodeMaster::OnSlaveConnect;
        // Three codes share OnRelease, which reads the code back from the header to decide what to
        // let go of.
        t[StoreOp::SlaveDisconnect] = &StoreNodeMaster::OnRelease;
        t[StoreOp::MasterConnect] = &StoreNodeMaster::OnMasterConnect;
        t[StoreOp::DeclareMasters] = &StoreNodeMaster::OnDeclareMasters;
        t[StoreOp::MasterDisconnect] = &StoreNodeMaster::OnMasterDisconnect;
        t[StoreOp::WaitMasters] = &StoreNodeMaster::OnWaitMasters;
        t[StoreOp::Get] = &StoreNodeMaster::OnGet;
        t[StoreOp::GetFromWeb] = &StoreNodeMaster::OnGetFromWeb;
        t[StoreOp::SnapshotFromWeb] = &StoreNodeMaster::OnSnapshotFromWeb;
        t[StoreOp::ReleaseValue] = &StoreNodeMaster::OnRelease;
        t[StoreOp::ReleaseKeyIndex] = &StoreNodeMaster::OnRelease;
        t[StoreOp::Put] = &StoreNodeMaster::OnPut;
        t[StoreOp::PutFromWeb] = &StoreNodeMaster::OnPutFromWeb;
        t[StoreOp::Commit] = &StoreNodeMaster::OnCommit;
        t[StoreOp::CommitFromWeb] = &StoreNodeMaster::OnCommitFromWeb;
        t[StoreOp::MasterPut] = &StoreNodeMaster::OnMasterPut;
        t[StoreOp::MasterCommit] = &StoreNodeMaster::OnMasterCommit;
        t[StoreOp::Rollback] = &StoreNodeMaster::OnRollback;
        t[StoreOp::TreatSnapshot] = &StoreNodeMaster::OnTreatSnapshot;
        t[StoreOp::SetEldestTimestamp] = &StoreNodeMaster::OnSetEldestTimestamp;
        t[StoreOp::SetPersistent] = &StoreNodeMaster::OnSetPersistent;
        t[StoreOp::Reset] = &StoreNodeMaster::OnReset;
        t[StoreOp::MasterReset] = &StoreNodeMaster::OnMasterReset;
        t[StoreOp::LastSnapshotFromWeb] = &StoreNodeMaster::OnLastSnapshotFromWeb;
        t[StoreOp::CreateKeys] = &StoreNodeMaster::OnCreateKeys;
        t[StoreOp::KeyRangeIndexCompletion] = &StoreNodeMaster::OnKeyRangeIndexCompletion;
        t[StoreOp::KeyRangeIndexCompleted] = &StoreNodeMaster::OnKeyRangeIndexCompleted;
        t[StoreOp::CreateObserverFromWeb] = &StoreNodeMaster::OnCreateObserverFromWeb;
        t[StoreOp::ReadKeysFromWeb] = &StoreNodeMaster::OnReadKeysFromWeb;
        t[StoreOp::CreateKeysFromWeb] = &StoreNodeMaster::OnCreateKeysFromWeb;
        t[StoreOp::GetTimestamps] = &StoreNodeMaster::OnGetTimestamps;
        t[StoreOp::GetOldestTimestamp] = &StoreNodeMaster::OnGetOldestTimestamp;
        t[StoreOp::GetLocalMasterIdentifierFromWeb] = &StoreNodeMaster::OnGetLocalMasterIdentifierFromWeb;
        t[StoreOp::DeleteObserverFromWeb] = &StoreNodeMaster::OnDeleteObserverFromWeb;
        t[StoreOp::StoreNodeDisconnectFromWeb] = &StoreNodeMaster::OnStoreNodeDisconnectFromWeb;
        t[StoreOp::UpdateGlobalData] = &StoreNodeMaster::OnUpdateGlobalData;
        t[StoreOp::Save] = &StoreNodeMaster::OnSave;
        t[StoreOp::Load] = &StoreNodeMaster::OnLoad;
        return t;
    }();
    return table;
}

// ------------------------------------------------------------ slaves

void StoreNodeMaster::OnSlaveConnect(const Binary&, BinaryReader&, Channel& channel, int& result) {
    ++slaves_;
    // The new slave's index is the present number of timestamp slots, and the other per-slave
    // lists are resized to match, so one index addresses them all. With two slots in use the
    // newcomer gets index 2 and the lists grow to three entries.
    const auto index = static_cast<std::uint32_t>(slaveTimestamps_.Size());
    slaveValues_.resize(index + 1);
    slaveKeyIndexes_.resize(index + 1, nullptr);
    slaveLive_.resize(index + 1, false);
    slaveLive_[index] = true;
    slaveLinks_.resize(index + 1);
    // The connection is recorded with the index because the slave's later messages name only the
    // index; the handlers check the two together through ValidSlave.
    slaveLinks_[index] = channel.GetClient();
    slaveTimestamps_.SetTimestamp(index, kAny, false, false);
    BinaryWriter w;
    const StorePointer* clock = store_.MasterGetGlobalTimestampPtr();
    // The slave reads these fields in this order: code, its index, the pool's seed (0 without a
    // pool), the clock, the master identifiers and the key ranges. With a pool the clock goes as a
    // reference to its block, without one as plain bytes, so the seed also tells which of the two
    // forms follows.
    const bool ok = w.WriteUint8(StoreOp::SlaveConnect) && w.WriteUint32(index) &&
                    w.WriteUint32(sharedMemoryPool_ ? sharedMemoryPool_->GetSeed() : 0) &&
                    (sharedMemoryPool_ ? StorePointer::write(w, clock) : StorePointer::fullWrite(w, clock)) == S_OK &&
                    SUCCEEDED(WriteMasterIdentifiers(w)) && SUCCEEDED(store_.WriteKeyRangeIndex(w));
    result = answer(channel, w, ok);
}

// What goes depends on the code: ReleaseValue drops held values only, ReleaseKeyIndex drops the
// kept key index only, and SlaveDisconnect drops both and then closes the slot. The two negative
// tests further down express this, so a further code routed here would drop both as well.
void StoreNodeMaster::OnRelease(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kRelease))) return;
    const std::uint32_t index = header.SlaveIndex();
    if (!ValidSlave(index, channel)) return;
    const std::uint8_t code = header.Code();
    if (code == StoreOp::ReleaseValue && message.GetSize() > StoreHeaderSize::kRelease) {
        // The release names the value its get was sent (the null marker:
        // none); only that hold goes.  A bare header lets go of them all.
        const void* skipped = nullptr;
        std::uint64_t size = 0;
        std::uint32_t seed = 0, offset = 0;
        // The reader already stands behind the code byte, so one byte less than the header size is
        // skipped to reach the body.
        if (FAILED(reader.ReadBuffer(StoreHeaderSize::kRelease - 1, skipped)) || FAILED(reader.ReadUint64(size)))
            return;
        // The null marker stands alone, with no seed and offset behind it. It is still a good
        // release, of a get that was sent no value, and so ends with result 0.
        if (size != SharedMemPtr::kNullMarker) {
            if (FAILED(reader.ReadUint32(seed)) || FAILED(reader.ReadUint32(offset))) return;
            ReleaseSlaveValue(index, seed, offset);
        }
        result = 0;
        return;
    }
    if (code != StoreOp::ReleaseKeyIndex) ReleaseSlaveValues(index);
    if (code != StoreOp::ReleaseValue) SetSlaveKeyIndex(index, nullptr);
    if (code == StoreOp::SlaveDisconnect) {
        // From here on the index belongs to nobody: it is marked dead, its link is replaced by an
        // empty one, and its timestamp slot is set to name no version. The slot itself stays, so
        // the indexes of the other slaves do not shift.
        slaveLive_[index] = false;
        slaveLinks_[index] = Client();
        if (slaves_ > 0) --slaves_;
        slaveTimestamps_.SetTimestamp(index, kAny, true, true);
    }
    result = 0;
}

void StoreNodeMaster::OnWaitMasters(const Binary& message, BinaryReader&, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kWaitMasters))) return;
    const TimestampValue t = header.Timestamp();
    // Sends an empty message to the other masters, with a results object that carries t, so that
    // there is a broadcast at t to be acknowledged even when no write was sent. Their OnDoNothing
    // accepts just such a message.
    if (header.U8(StoreHeader::kFlag1) == 1 && masters_ != 0)
        Broadcast(*new StoreMasterWriteResults(*this, t, true), Binary());
    // Held, it comes back as the empty message once the broadcasts at or
    // before t are acknowledged; the slave's wait ends with the channel.
    IsPendingRequest(t, Binary(), channel, true);
    result = 0;
}

void StoreNodeMaster::OnGet(const Binary& message, BinaryReader&, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kGet))) return;
    const std::uint32_t index = header.SlaveIndex();
    if (!ValidSlave(index, channel)) return;
    const bool byReference = header.U8(StoreHeader::kFlag1) == 1;
    // A reference is only a place in shared memory, so it means nothing to a peer that cannot
    // reach this machine's pool. Such a peer has to ask for the value by copy.
    if (byReference && !SharesMemory(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    TimestampValue t = header.Timestamp();
    // When this returns true the message has been kept and the handler will run again from its
    // start with the same bytes. Nothing before this point may therefore change the store or
    // answer. Result 0 marks the message as handled for now, not as failed.
    if (IsPendingRequest(t, message, channel, true)) {
        result = 0;
        return;
    }
    BinaryWriter w;
    bool ok;
    HRESULT rc;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        store_.GetLocalAdjustedTimestampValue(t);
        StorePointer* cell = nullptr;
        bool flag = false;
        rc = store_.GetPtr(Key(header.U64(StoreHeader::kGetKey)), cell, t, flag);
        // Only S_OK carries a value. With any other outcome the null form is sent next to rc, and
        // the slave tells the cases apart by rc.
        StorePointer* sent = rc == S_OK ? cell : nullptr;
        // Kept until this answer's release: the slave has yet to take it.
        if (byReference) HoldSlaveValue(index, sent);
        // Written while the lock is still held: the cell is borrowed from the store without a
        // reference of its own, so a later write could free it during the copy. The byte after rc
        // tells the slave which form follows, 0 for a reference and 1 for the bytes.
        ok = w.WriteUint8(StoreOp::Reply) && w.WriteInt32(rc) && w.WriteUint8(byReference ? 0 : 1) &&
             (byReference ? StorePointer::write(w, sent) : StorePointer::fullWrite(w, sent)) == S_OK;
    }
    result = answer(channel, w, ok);
}

// Completes a slave's put or commit. A slave that wants no version gets no message at all, only
// result 0. Otherwise the version is entered in the slave's slot before the answer leaves, so it
// is already kept when the slave learns of it. The caller has pinned a new version under the store
// lock beforehand.
int StoreNodeMaster::AnswerSlaveWrite(std::uint32_t index, const TimestampValue& t, bool wantTimestamp,
                                      Channel& channel) {
    if (!wantTimestamp) return 0;
    slaveTimestamps_.SetTimestamp(index, t, false, false);
    // One byte for the code and twelve for the timestamp's short form, 8 of time and 4 of word.
    BinaryWriter w(13);
    return answer(channel, w, w.WriteUint8(StoreOp::Reply) && SUCCEEDED(t.Write(w)));
}

void StoreNodeMaster::OnPut(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kPut))) return;
    const std::uint32_t index = header.SlaveIndex();
    if (!ValidSlave(index, channel)) return;
    // Asked before the body is read and any block is claimed, because a held put is processed
    // again from its first byte. A block claimed on the first pass would be refused on the second.
    if (IsPendingRequest(kAny, message, channel, false)) {
        result = 0;
        return;
    }
    // A value by reference names a block that this peer filled for this
    // put: only a peer sharing this machine's memory may name one, and never
    // a block a store already holds (Claim).
    const bool byReference = header.U8(StoreHeader::kFlag2) == 1;
    if (byReference && !SharesMemory(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    StorePointer* cell = nullptr;
    HRESULT rc = seekBody(reader, StoreHeaderSize::kPut);
    if (SUCCEEDED(rc))
        rc = byReference ? StorePointer::read(reader, cell, store_) : StorePointer::fullRead(reader, cell, &store_);
    // No value in the message means deletion. A deleted cell takes its place, so the code below
    // handles a put and a deletion alike and has a cell to work with.
    if (SUCCEEDED(rc) && !cell) cell = StorePointer::DeletedValue(&store_);
    if (SUCCEEDED(rc) && byReference && !cell->Claim()) rc = E_ACCESSDENIED;
    // A cell without a header is one whose memory could not be had. The test of the cell is
    // reached only when rc is good, and by then the cell cannot be null.
    if (FAILED(rc) || !cell->HasData()) {
        if (cell) cell->Release();
        result = FAILED(rc) ? rc : E_OUTOFMEMORY;
        return;
    }
    const std::uint64_t key = header.U64(StoreHeader::kPutKey);
    const bool wantTimestamp = header.U8(StoreHeader::kFlag1) == 1;
    TimestampValue t;
    bool changed;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        // Taken inside the lock, so that the comparison after the put sees this put's step alone.
        // A put that leaves the clock where it was created no version, and is then neither pinned
        // nor sent to the other masters.
        const TimestampValue before = store_.MasterGetGlobalTimestampPtr()->GetTimeBegin();
        store_.MasterPutPtr(Key(key), cell, t);
        changed = clockMoved(store_, before);
        // Pinned in the same hold of the lock as the put. Between the unlock and the slot entry
        // made in AnswerSlaveWrite, another thread could otherwise let go of the version that the
        // slave is about to be told.
        if (wantTimestamp && changed) store_.PrepareAddRefTimestamp(t);
    }
    // The slave is answered before the other masters are written to. One that needs their
    // acknowledgement asks for it separately, through WaitMasters.
    result = AnswerSlaveWrite(index, t, wantTimestamp, channel);
    if (result >= 0 && changed) {
        const int sent = ReplicatePut(key, cell, t, wantTimestamp);
        if (sent < 0) result = sent;
    }
    // Gives back the reference that came with reading or creating the cell. It has to last until
    // here because ReplicatePut still reads the value after the store lock is gone.
    cell->Release();
}

// Sends a put to the other masters, or does nothing when there are none. Only the time of the
// version is sent, not its index: the receiver finds the index from the identifier that follows
// the header, as ReadMasterWrite does. For a deletion the first flag says so and no value follows,
// matching what OnMasterPut reads.
int StoreNodeMaster::ReplicatePut(std::uint64_t key, StorePointer* cell, const TimestampValue& t, bool wantTimestamp) {
    if (masters_ == 0) return 0;
    const bool deleted = cell->IsDeleted();
    BinaryWriter w;
    if (!StoreFixedHeader(StoreOp::MasterPut, StoreHeaderSize::kMasterPut)
             .SetU8(StoreHeader::kFlag1, deleted)
             .SetU8(StoreHeader::kFlag2, wantTimestamp)
             .SetU64(StoreHeader::kTime, t.Time())
             .SetU64(StoreHeader::kMasterPutKey, key)
             .Write(w) ||
        FAILED(identifier_.Write(w)) || (!deleted && StorePointer::fullWrite(w, cell) != S_OK))
        return E_OUTOFMEMORY;
    return Broadcast(*new StoreMasterPutResults(*this, t, store_, key, *cell), w.CreateBinary(true));
}

// The counterpart of ReplicatePut for a whole commit. All entries travel in one message under one
// time, so that a receiving master can insert them together at the same version. Deletions need no
// flag here, since the entries carry them.
int StoreNodeMaster::ReplicateCommit(const KeyIndex& index, const TimestampValue& t, bool wantTimestamp) {
    if (masters_ == 0) return 0;
    BinaryWriter w;
    if (!StoreFixedHeader(StoreOp::MasterCommit, StoreHeaderSize::kMasterCommit)
             .SetU8(StoreHeader::kFlag1, wantTimestamp)
             .SetU64(StoreHeader::kTime, t.Time())
             .Write(w) ||
        FAILED(identifier_.Write(w)) || fullWriteKeyIndex(w, index) != S_OK)
        return E_OUTOFMEMORY;
    return Broadcast(*new StoreMasterCommitResults(*this, t, store_, index), w.CreateBinary(true));
}

void StoreNodeMaster::OnCommit(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kCommit))) return;
    const std::uint32_t index = header.SlaveIndex();
    if (!ValidSlave(index, channel)) return;
    if (IsPendingRequest(kAny, message, channel, false)) {
        result = 0;
        return;
    }
    const bool byReference = header.U8(StoreHeader::kFlag3) == 1;
    if (byReference && !SharesMemory(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    KeyIndex map;
    HRESULT rc = seekBody(reader, StoreHeaderSize::kCommit);
    if (SUCCEEDED(rc)) rc = byReference ? readKeyIndex(reader, map, store_) : fullReadKeyIndex(reader, map, &store_);
    // As for a put: every block is one the peer filled for this commit.
    if (SUCCEEDED(rc) && byReference)
        for (auto& [key, cell] : map)
            if (cell && !cell->Claim()) rc = E_ACCESSDENIED;
    // Also reached when only some entries were read or claimed. The map then holds those cells,
    // and releasing it gives back their references. Nothing has been put into the store at this
    // point, so a refused commit leaves it unchanged.
    if (FAILED(rc)) {
        releaseKeyIndex(map);
        result = rc;
        return;
    }
    const bool wantTimestamp = header.U8(StoreHeader::kFlag2) == 1;
    TimestampValue t;
    bool changed;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        // The commit itself reports whether it made a version, so the clock is not compared as it
        // is for a put. The pin follows under the same lock for the same reason as there.
        changed = store_.MasterCommitKeyIndex(map, header.U8(StoreHeader::kFlag1) == 1, t);
        if (wantTimestamp && changed) store_.PrepareAddRefTimestamp(t);
    }
    result = AnswerSlaveWrite(index, t, wantTimestamp, channel);
    if (result >= 0 && changed) {
        const int sent = ReplicateCommit(map, t, wantTimestamp);
        if (sent < 0) result = sent;
    }
    // The map owns one reference for each cell it holds, and they must last through
    // ReplicateCommit, which writes the values from these cells.
    releaseKeyIndex(map);
}

// Serves the four snapshot requests. Fill reads the wanted keys at a given version and answers at
// once. Next, Last and Previous first have the store find another version, n, which may itself
// have to wait for other masters. By reference, the resulting index stays in the slave's slot
// after the answer, so that the cells it names live until the slave releases it.
void StoreNodeMaster::OnTreatSnapshot(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kTreatSnapshot))) return;
    const std::uint32_t index = header.SlaveIndex();
    if (!ValidSlave(index, channel)) return;
    const TimestampValue t = header.Timestamp();
    if (IsPendingRequest(t, message, channel, true)) {
        result = 0;
        return;
    }
    const std::uint8_t kind = header.U8(StoreHeader::kFlag1);
    const bool allKeys = header.U8(StoreHeader::kFlag2) == 1;
    const bool byReference = header.U8(StoreHeader::kFlag3) == 1;
    if (byReference && !SharesMemory(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    // On the heap because a by-reference answer hands the map to the slave's slot, where it
    // outlives this call. From then on kept is true and the map must not be deleted here.
    auto* m = new KeyIndex();
    bool kept = false;
    // Has to run on every way out. This handler's cell references are given back in each case, the
    // map itself only when no slot has taken it.
    auto finish = [&] {
        releaseKeyIndex(*m);
        if (!kept) delete m;
    };

    if (kind == SnapshotKind::Fill) {
        // With all keys wanted there is no list in the body, and the store fills the map by
        // itself.
        if (!allKeys) {
            HRESULT rc = seekBody(reader, StoreHeaderSize::kTreatSnapshot);
            if (SUCCEEDED(rc)) rc = readKeyList(reader, *m);
            if (FAILED(rc)) {
                result = rc;
                finish();
                return;
            }
        }
        HRESULT rc;
        {
            StoreImpl::ScopedLock lock(store_, 1);
            rc = store_.FillSnapshot(t, *m, allKeys);
        }
        if (byReference) {
            // Placed in the slot before the answer is sent: once the slave has the references it
            // may read the cells at any moment, and they must not go away meanwhile. The slave
            // ends this hold with ReleaseKeyIndex.
            SetSlaveKeyIndex(index, m);
            kept = true;
        }
        BinaryWriter w;
        const bool ok = w.WriteUint8(StoreOp::Reply) && w.WriteInt32(rc) &&
                        (byReference ? writeKeyIndex(w, *m) : fullWriteKeyIndex(w, *m)) == S_OK;
        result = answer(channel, w, ok);
        finish();
        return;
    }

    // By reference the body holds the slave's present keys together with their cells, otherwise
    // the keys alone. The map is then both input and output of the step below.
    HRESULT rc = seekBody(reader, StoreHeaderSize::kTreatSnapshot);
    if (SUCCEEDED(rc)) rc = byReference ? readKeyIndex(reader, *m, store_) : readKeyList(reader, *m);
    if (FAILED(rc)) {
        result = rc;
        finish();
        return;
    }
    TimestampValue n;
    std::vector<Key> changed;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        // Each direction reports the version it arrived at in n, and only Last also lists the
        // changed keys. An unknown kind does not drop the request: E_FAIL travels to the slave as
        // rc in the normal answer.
        if (kind == SnapshotKind::Next)
            rc = store_.MasterNextSnapshot(t, *m, allKeys, n);
        else if (kind == SnapshotKind::Last)
            rc = store_.MasterLastSnapshot(t, *m, allKeys, n, changed, false);
        else if (kind == SnapshotKind::Previous)
            rc = store_.MasterPrevSnapshot(t, *m, allKeys, n);
        else
            rc = E_FAIL;
    }
    if (byReference) {
        SetSlaveKeyIndex(index, m);
        kept = true;
    }
    // A second test, because n was not known at the first one: it may be a version that the other
    // masters have not all acknowledged. If so the message is kept and the whole step is computed
    // anew later, so this pass's result is let go by finish.
    if (IsPendingRequest(n, message, channel, true)) {
        result = 0;
        finish();
        return;
    }
    BinaryWriter w;
    bool ok = w.WriteUint8(StoreOp::Reply) && w.WriteInt32(rc) && SUCCEEDED(n.Write(w));
    // After any other outcome the answer ends with the timestamp. The slave must look at rc before
    // it reads on.
    if (ok && rc == S_OK) {
        if (kind == SnapshotKind::Last) {
            // The changed keys come before the index, with a 32-bit count, and are sent for Last
            // alone.
            ok = w.WriteUint32(static_cast<std::uint32_t>(changed.size()));
            for (const Key& key : changed) ok = ok && w.WriteUint64(key.Get());
        }
        if (byReference) {
            ok = ok && writeKeyIndex(w, *m) == S_OK;
        } else {
            // Keys without a cell are left out of the by-value answer. This second map only
            // borrows the cells from the first one, so it must not be released: the references
            // belong to m and are given back by finish.
            KeyIndex present;
            for (auto& [key, cell] : *m)
                if (cell) present.emplace(key, cell);
            ok = ok && fullWriteKeyIndex(w, present) == S_OK;
        }
    }
    result = answer(channel, w, ok);
    finish();
}

void StoreNodeMaster::OnSetEldestTimestamp(const Binary& message, BinaryReader& reader, Channel& channel,
                                           int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kMasterTimestamp))) return;
    // The flag tells who is speaking. Set, another master names the eldest version it still reads;
    // clear, a slave does. The two forms differ in header size and body.
    if (header.U8(StoreHeader::kFlag1) == 1) {
        if (!IsMasterLink(channel)) return;
        TimestampValue value;
        HRESULT rc = seekBody(reader, StoreHeaderSize::kMasterTimestamp);
        if (SUCCEEDED(rc)) rc = readSplitTimestamp(header, reader, store_, value);
        // The version names a master that this store does not know yet. While some master has
        // still to declare itself that may change, so the message waits for TakeEarlyRequests.
        // With nobody awaited it is given up in the test below.
        if (rc == E_PENDING && !awaitedMasters_.empty()) {
            AddEarlyRequests(message, channel);
            result = 0;
            return;
        }
        unsigned m = 0;
        // The sender's own identifier follows the version. Index 0 is this store's own master,
        // which cannot be the sender of such a message, so it is refused along with unknown ones.
        if (FAILED(rc) || FAILED(store_.ReadMasterIndex(reader, m)) || m == 0) return;
        masterTimestamps_.SetTimestamp(m, value, true, false);
        // An invalid value says that the sender names no version, and the clock has nothing to be
        // adjusted to.
        if (value.IsValid()) {
            StoreImpl::ScopedLock lock(store_, 1);
            store_.AdjustGlobalTimestampValue(value);
        }
        result = 0;
        return;
    }
    // The slave's form has a header size of its own. The first read only served to see the flag,
    // so the message is checked again at this size before the slave's fields are used.
    if (FAILED(header.Read(message, StoreHeaderSize::kSlaveEldest))) return;
    const std::uint32_t index = header.U32(StoreHeader::kEldestSlave);
    if (!ValidSlave(index, channel)) return;
    TimestampValue t = header.Timestamp();
    {
        StoreImpl::ScopedLock lock(store_, 0);
        store_.GetLocalAdjustedTimestampValue(t);
    }
    // The slot receives the adjusted version and the answer returns the same one, so the slave
    // knows which version is really kept for it, even if that is not the one it named.
    slaveTimestamps_.SetTimestamp(index, t, true, true);
    BinaryWriter w(13);
    result = answer(channel, w, w.WriteUint8(StoreOp::Reply) && SUCCEEDED(t.Write(w)));
}

void StoreNodeMaster::OnSetPersistent(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kSlavePersistent))) return;
    const bool fromMaster = header.U8(StoreHeader::kFlag1) == 1;
    TimestampValue t = header.Timestamp();
    if (fromMaster) {
        if (!IsMasterLink(channel)) return;
        HRESULT rc = seekBody(reader, StoreHeaderSize::kSlavePersistent);
        // Without identifier the body may be empty.
        if (FAILED(rc) && !(header.U32(StoreHeader::kExt) & TimestampValue::kIndexMask)) rc = S_OK;
        // Replaces the value taken straight from the header, whose index bits are, in a master's
        // message, only the marker that an identifier follows.
        if (SUCCEEDED(rc)) rc = readSplitTimestamp(header, reader, store_, t);
        if (rc == E_PENDING && !awaitedMasters_.empty()) {
            AddEarlyRequests(message, channel);
            result = 0;
            return;
        }
        if (FAILED(rc)) return;
    }
    // Declared outside the locked block on purpose. Making the pin needs the write lock, but
    // giving up a handle may release a version, and SetPersistent takes the persistent-timestamp
    // mutex, which comes before the store lock in the locking order.
    Timestamp pinned;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        pinned = store_.UnlockedGetTimestamp(t);
    }
    const HRESULT rc = store_.SetPersistent(pinned);
    result = rc;
    // Only a change that started at this master is passed on. Forwarding one received from another
    // master would send it round between them without end.
    if (fromMaster || FAILED(rc) || masters_ == 0) return;
    BinaryWriter w;
    HypervisorIdentifier id;
    // Written the way readSplitTimestamp takes it apart: the header carries the time, the "next"
    // flag and the marker bit, and the identifier follows as the body when the marker is set.
    const TimestampValue form = t.ValueForForeignSending(id, &store_);
    if (!StoreFixedHeader(StoreOp::SetPersistent, StoreHeaderSize::kSlavePersistent)
             .SetU8(StoreHeader::kFlag1, 1)
             .SetTimestamp(form)
             .Write(w) ||
        FAILED(form.FinishWriteForForeignSending(w, id))) {
        result = E_OUTOFMEMORY;
        return;
    }
    const int sent = Broadcast(*new StoreNodeResults(*this), w.CreateBinary(true));
    if (sent < 0) result = sent;
}

void StoreNodeMaster::OnReset(const Binary& message, BinaryReader&, Channel& channel, int& result) {
    if (IsPendingRequest(kAny, message, channel, false)) {
        result = 0;
        return;
    }
    // The store is reset before the node, and the node's return value becomes the result.
    store_.ResetInternal();
    result = Reset();
}

void StoreNodeMaster::OnCreateKeys(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    // This store's slaves and masters create keys; anybody else writes as
    // an outside client does.
    if (!IsSlaveLink(channel) && !IsMasterLink(channel) && !IsWebAuthorized(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    std::uint64_t n = 0;
    if (FAILED(reader.ReadUint64(n))) return;
    std::string name;
    // The name is optional and has no flag. Bytes left after the count mean that there is one, and
    // a message that ends there asks for unnamed keys.
    const bool named = reader.Tell() < message.GetSize();
    if (named && FAILED(reader.ReadString(name))) return;
    if (n > kMaxKeysPerRequest) {
        result = E_INVALIDARG;
        return;
    }
    // Every named key stays registered for good: one peer's are bounded.
    if (named) {
        std::uint64_t& made = namedKeysByPeer_[channel.GetId()];
        // The entry starts at 0 and grows only after this test, so it never exceeds the bound and
        // the subtraction cannot wrap. A peer with 10 left may create 10 more, while 11 are
        // refused and its count stays as it was.
        if (n > kMaxNamedKeysPerPeer - made) {
            getImpl(*this)->PublishError("store '" + store_.GetName() + "' refuses to create " + std::to_string(n) +
                                         " named keys for a peer that created " + std::to_string(made) +
                                         " already (at most " + std::to_string(kMaxNamedKeysPerPeer) + ")");
            result = E_OUTOFMEMORY;
            return;
        }
        made += n;
    }
    const std::vector<Key> keys = store_.CreateKeys(static_cast<std::size_t>(n), named ? name.c_str() : nullptr);
    BinaryWriter w(9);
    // Only the last key is sent, or 0 when none was created: 9 bytes, one for the code and 8 for
    // the key, however many keys were asked for.
    result = answer(channel, w,
                    w.WriteUint8(StoreOp::CreateKeysReply) && w.WriteUint64(keys.empty() ? 0 : keys.back().Get()));
}

void StoreNodeMaster::OnGetTimestamps(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kGetTimestamps))) return;
    if (IsPendingRequest(kAny, message, channel, true)) {
        result = 0;
        return;
    }
    std::vector<Key> keys;
    const bool withKeys = header.U8(StoreHeader::kFlag1) == 1;
    if (withKeys &&
        (FAILED(seekBody(reader, StoreHeaderSize::kGetTimestamps)) || FAILED(readUserKeys(store_, message, reader, keys))))
        return;
    std::vector<TimestampValue> values;
    HRESULT rc;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        // The two header timestamps bound the search. The key list is passed as null when the
        // message has none, which is not the same as passing an empty list.
        rc = store_.MasterGetTimestampValues(header.Timestamp(), header.Timestamp(StoreHeader::kSecondTime), values,
                                             withKeys ? &keys : nullptr);
    }
    BinaryWriter w;
    bool ok = w.WriteUint8(StoreOp::Reply) && w.WriteInt32(rc);
    // The count and the versions follow only on S_OK. They use the short form, as slaves work with
    // this store's own numbering of masters.
    if (ok && rc == S_OK) {
        ok = w.WriteUint32(static_cast<std::uint32_t>(values.size()));
        for (const TimestampValue& v : values) ok = ok && SUCCEEDED(v.Write(w));
    }
    result = answer(channel, w, ok);
}

void StoreNodeMaster::OnGetOldestTimestamp(const Binary& message, BinaryReader&, Channel& channel, int& result) {
    if (IsPendingRequest(kAny, message, channel, true)) {
        result = 0;
        return;
    }
    // Copied under the lock and written after it, so the lock is not held while the answer is
    // sent.
    TimestampValue eldest;
    {
        StoreImpl::ScopedLock lock(store_, 0);
        eldest = store_.GetEldestLocalTimestampValue();
    }
    BinaryWriter w(13);
    result = answer(channel, w, w.WriteUint8(StoreOp::Reply) && SUCCEEDED(eldest.Write(w)));
}

void StoreNodeMaster::OnUpdateGlobalData(const Binary& message, BinaryReader&, Channel& channel, int& result) {
    if (IsPendingRequest(kAny, message, channel, true)) {
        result = 0;
        return;
    }
    const StorePointer* clock = store_.MasterGetGlobalTimestampPtr();
    // One byte for the code and twelve each for the clock's begin and end.
    BinaryWriter w(25);
    result = answer(channel, w,
                    w.WriteUint8(StoreOp::UpdateGlobalData) && SUCCEEDED(clock->GetTimeBegin().Write(w)) &&
                        SUCCEEDED(clock->GetTimeEnd().Write(w)));
}

void StoreNodeMaster::OnSave(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    if (IsPendingRequest(kAny, message, channel, false)) {
        result = 0;
        return;
    }
    std::string resolved;
    HRESULT rc = S_OK;
    // Two kinds of failure are kept apart. When this returns false nothing is answered; when it
    // returns true with a failed rc, the save is skipped and the slave still gets that rc in the
    // reply.
    if (!ReadConfinedPath(reader, resolved, rc)) return;
    if (SUCCEEDED(rc)) rc = Save(resolved);
    BinaryWriter w(5);
    result = answer(channel, w, w.WriteUint8(StoreOp::Reply) && w.WriteInt32(rc));
}

void StoreNodeMaster::OnLoad(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    if (IsPendingRequest(kAny, message, channel, false)) {
        result = 0;
        return;
    }
    std::string resolved;
    HRESULT rc = S_OK;
    if (!ReadConfinedPath(reader, resolved, rc)) return;
    if (SUCCEEDED(rc)) rc = Load(resolved);
    // Unlike a save, a load writes no reply of its own here: its outcome is handed back as the
    // handler's result.
    result = rc;
}

// ------------------------------------------------------------ masters

void StoreNodeMaster::OnDoNothing(const Binary& message, BinaryReader&, Channel&, int& result) {
    // Accepts the empty message that OnWaitMasters broadcasts, whose sole purpose is to be
    // acknowledged. Anything longer is an error.
    result = message.GetSize() == 0 ? 0 : E_FAIL;
}

void StoreNodeMaster::OnMasterConnect(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    unsigned s = 0;
    // Besides merging the identifiers this yields the sender's index. Index 0 would be this master
    // itself, so it is refused before any count or wait is set up.
    if (FAILED(ReadMasterIdentifiers(reader, &s)) || s == 0) return;
    awaitedMasters_.insert(s);
    // Requests wait for its declaration while its link lasts, and no longer
    // than a bound: a lost declaration turns into going on without it.
    const std::uint64_t wait = ++awaits_;
    // The wait number tells one connection of a master from its next. If master 2 connects as wait
    // 5, drops out and returns as wait 6, the timer of wait 5 still fires, finds 6 in the entry
    // and leaves the new wait alone.
    awaitedLinks_[s] = {channel.GetId(), wait};
    PushDelayedCallback(
        [this, s, wait] {
            auto it = awaitedLinks_.find(s);
            if (it != awaitedLinks_.end() && it->second.second == wait) EndAwait(s);
        },
        kDeclarationWaitSeconds);
    // Made at the first connection and reused by later ones. It must exist before any message can
    // be held for a master that has yet to declare itself.
    if (!earlyRequests_) earlyRequests_ = new Queue();
    ++masters_;
    BinaryWriter w;
    // This answer is itself a DeclareMasters message, so its fields must stay in the order in
    // which OnDeclareMasters reads them: identifiers, the eldest version in use by the slaves, the
    // sender, then the history, which runs to the end and has to come last.
    bool ok = w.WriteUint8(StoreOp::DeclareMasters) && SUCCEEDED(WriteMasterIdentifiers(w)) &&
              SUCCEEDED(slaveTimestamps_.GetTimestampValue().FullWrite(&store_, w)) &&
              SUCCEEDED(identifier_.Write(w));
    // Needed for the call but not looked at. A save refuses created keys, while here the receiver
    // can translate them, because the sender's identifier travels along.
    bool noCreatedKeys = true;
    ok = ok && SUCCEEDED(store_.WriteHistory(w, noCreatedKeys));
    result = answer(channel, w, ok);
}

void StoreNodeMaster::OnDeclareMasters(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    unsigned declared = 0;
    if (FAILED(ReadMasterIdentifiers(reader, &declared))) return;
    TimestampValue e;
    HRESULT rc = e.FullRead(store_, reader);
    HypervisorIdentifier sender;
    unsigned s = 0;
    // The sender is normally among the awaited masters itself, so only a count above one means
    // that somebody else may still bring the missing identifier. With the sender alone, waiting
    // could not help and the declaration fails below.
    if (rc == E_PENDING && awaitedMasters_.size() > 1) {
        // Another master still to declare may name that version's master.
        AddEarlyRequests(message, channel);
        result = 0;
        return;
    }
    if (SUCCEEDED(rc) && (FAILED(sender.Read(reader)) || FAILED(store_.GetMasterIndex(sender, s)) || s == 0))
        rc = E_FAIL;
    if (FAILED(rc)) {
        // A declaration that cannot be read still ends the wait for its
        // sender, so the requests held meanwhile are not held for good.
        if (declared != 0) EndAwait(declared);
        return;
    }
    // The wait ends before the history is merged, but the held requests are taken up only
    // afterwards, so they run against a store that already contains the sender's versions.
    awaitedMasters_.erase(s);
    awaitedLinks_.erase(s);
    masterTimestamps_.SetTimestamp(s, e, true, false);
    rc = store_.ReadHistory(reader, &sender);
    // Done before rc is looked at: even when the history could not be read, the held requests must
    // go on.
    TakeEarlyRequests();
    if (FAILED(rc)) {
        result = rc;
        return;
    }
    result = 0;
    // The slaves are told of the new identifiers and ranges first. The other masters are then
    // asked to complete theirs: each answers the request with a KeyRangeIndexCompleted broadcast,
    // and that in turn reaches the slaves of the masters receiving it.
    if (slaves_ != 0) {
        EmitToSlaves(IdentifiersAndRanges(StoreOp::DeclareMasters));
        if (masters_ != 0) {
            BinaryWriter w;
            if (w.WriteUint8(StoreOp::KeyRangeIndexCompletion) && SUCCEEDED(WriteMasterIdentifiers(w)))
                Broadcast(*new StoreNodeResults(*this), w.CreateBinary(true));
        }
    }
}

void StoreNodeMaster::OnMasterDisconnect(const Binary&, BinaryReader& reader, Channel&, int& result) {
    // Counted down before the identifier is read, so an unreadable one does not leave the count
    // too high. The test keeps the count from passing below zero.
    if (masters_ > 0) --masters_;
    unsigned s = 0;
    if (FAILED(store_.ReadMasterIndex(reader, s)) || s == 0) return;
    // No declaration will come from this master any more, so whatever waited for it is taken up
    // again, and its timestamp slot stops naming a version.
    awaitedMasters_.erase(s);
    awaitedLinks_.erase(s);
    masterTimestamps_.SetTimestamp(s, kAny, true, false);
    TakeEarlyRequests();
    result = 0;
}

// The common start of another master's put or commit: the fixed header, the
// sender (a known master), and the version, which must be passable.  False
// when the message is held for later (result 0) or refused.
bool StoreNodeMaster::ReadMasterWrite(const Binary& message, BinaryReader& reader, Channel& channel,
                                      std::size_t headerSize, StoreFixedHeader& header, HypervisorIdentifier& sender,
                                      unsigned& m, TimestampValue& v, int& result) {
    if (FAILED(header.Read(message, headerSize))) return false;
    // This first test needs nothing but the message. The second one below needs the version, which
    // is known only after the sender has been resolved. Either way the held message is read again
    // from its start.
    if (IsPendingRequest(kAny, message, channel, false)) {
        result = 0;
        return false;
    }
    if (FAILED(seekBody(reader, headerSize)) || FAILED(sender.Read(reader)) ||
        FAILED(store_.GetMasterIndex(sender, m)) || m == 0)
        return false;
    // A version at the end of the clock could never be passed.
    if (header.U64(StoreHeader::kTime) >= TimestampValue::kInvalidTime - 1) return false;
    // The time comes from the header and the index from looking up the sender here, because the
    // sender's own index for itself would be 0.
    v = TimestampValue(header.U64(StoreHeader::kTime), m);
    if (IsPendingRequest(v, message, channel, false)) {
        result = 0;
        return false;
    }
    return true;
}

// Keeps the version after another master's write alive until that master
// says it no longer reads it.
void StoreNodeMaster::HoldMasterTimestamp(unsigned master, const TimestampValue& next) {
    {
        // The pin is taken under the store lock and the slot is set after it, since slots are set
        // outside that lock. The caller must not hold the lock either, as it is taken here.
        StoreImpl::ScopedLock lock(store_, 1);
        store_.PrepareAddRefTimestamp(next);
    }
    masterTimestamps_.SetTimestamp(master, next, false, false);
}

void StoreNodeMaster::OnMasterPut(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    HypervisorIdentifier sender;
    unsigned m = 0;
    TimestampValue v;
    if (!ReadMasterWrite(message, reader, channel, StoreHeaderSize::kMasterPut, header, sender, m, v, result)) return;
    // For a write at time 7 by master 2, v is (7, 2), n is (8, 2) and vNext is 7 with the "next"
    // flag, the instant just after the write. The sum cannot reach the invalid time, because
    // ReadMasterWrite refuses the last times before it.
    const TimestampValue n(v.Time() + 1, m);
    TimestampValue vNext = v;
    vNext.SetNext();
    StorePointer* cell = nullptr;
    HRESULT rc = S_OK;
    if (header.U8(StoreHeader::kFlag1) == 1)
        cell = StorePointer::DeletedValue(&store_);
    else
        rc = StorePointer::fullRead(reader, cell, &store_);
    if (FAILED(rc) || !cell || !cell->HasData()) {
        if (cell) cell->Release();
        result = FAILED(rc) ? rc : E_OUTOFMEMORY;
        return;
    }
    const bool wantTimestamp = header.U8(StoreHeader::kFlag2) == 1;
    // Comes before the locked block because it takes the store lock itself. The version is thereby
    // kept before the insertion that follows.
    if (wantTimestamp) HoldMasterTimestamp(m, vNext);
    {
        StoreImpl::ScopedLock lock(store_, 1);
        // The clock is adjusted to the time after the write before the cell goes in, so that the
        // store's clock accounts for the version it is about to hold.
        store_.AdjustGlobalTimestampValue(n);
        cell->SetTimeBegin(v);
        // Created keys are numbered differently by each master, so the sender's key is turned into
        // this store's own before the cell is stored under it.
        rc = store_.InsertPtrInStore(store_.TranslateKey(sender, header.U64(StoreHeader::kMasterPutKey)), cell);
    }
    cell->Release();
    result = rc;
}

void StoreNodeMaster::OnMasterCommit(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    HypervisorIdentifier sender;
    unsigned m = 0;
    TimestampValue v;
    if (!ReadMasterWrite(message, reader, channel, StoreHeaderSize::kMasterCommit, header, sender, m, v, result))
        return;
    const TimestampValue n(v.Time() + 1, m);
    TimestampValue vNext = v;
    vNext.SetNext();
    if (header.U8(StoreHeader::kFlag1) == 1) HoldMasterTimestamp(m, vNext);
    KeyIndex map;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        store_.AdjustGlobalTimestampValue(n);
        // Reads and inserts the entries in one hold of the lock, all at version v, so no reader
        // sees half of the commit. The map keeps the references of the cells read, which are
        // released after the lock.
        result = fullReadKeyIndexWithInsert(reader, map, &v, sender, store_);
    }
    releaseKeyIndex(map);
}

void StoreNodeMaster::OnRollback(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kRollback))) return;
    // Phase 0 is a request to start a rollback; 1 and 2 are the steps that an initiating master
    // sends to the others. The steps are accepted on a link from a master only.
    const std::uint8_t phase = header.U8(StoreHeader::kFlag1);
    if (phase == 1 || phase == 2) {
        if (IsMasterLink(channel)) RollbackFromMaster(message, reader, channel, result, phase);
        return;
    }
    if (phase != 0) return;
    if (IsPendingRequest(kAny, message, channel, true)) {
        result = 0;
        return;
    }
    const TimestampValue target = header.Timestamp();
    if (masters_ != 0) {
        const HRESULT sent =
            BroadcastRollback(target, EldestPendingRequestTimestampValue(), 1, nullptr, &channel);
        // S_OK means that the rollback goes on with the other masters, so nothing is answered
        // here. A failure is answered at once. Any other success value falls through to the local
        // rollback, as if there were no other masters.
        if (sent == S_OK) {
            result = 0;
            return;
        }
        if (FAILED(sent)) {
            result = sent;
            // One byte for the code, four for rc and twelve for an invalid timestamp, which fills
            // the place of a version. Both replies here have this layout.
            BinaryWriter w(17);
            answer(channel, w,
                   w.WriteUint8(StoreOp::Reply) && w.WriteInt32(sent) && SUCCEEDED(TimestampValue().Write(w)));
            return;
        }
    }
    HRESULT rc;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        rc = store_.Rollback(target, TimestampValue());
    }
    BinaryWriter w(17);
    result = answer(channel, w,
                    w.WriteUint8(StoreOp::Reply) && w.WriteInt32(rc) && SUCCEEDED(TimestampValue().Write(w)));
}

void StoreNodeMaster::RollbackFromMaster(const Binary& message, BinaryReader& reader, Channel& channel, int& result,
                                         std::uint8_t phase) {
    StoreFixedHeader header;
    if (FAILED(header.Read(message, StoreHeaderSize::kRollback))) return;
    TimestampValue target;
    TimestampValue second;
    // The target is split between header and body, and the second version follows it in full form.
    // The two reads must stay in this order, because the target's identifier, when there is one,
    // stands first in the body.
    HRESULT rc = seekBody(reader, StoreHeaderSize::kRollback);
    if (SUCCEEDED(rc)) rc = readSplitTimestamp(header, reader, store_, target);
    if (SUCCEEDED(rc)) rc = second.FullRead(store_, reader);
    if (rc == E_PENDING && !awaitedMasters_.empty()) {
        AddEarlyRequests(message, channel);
        result = 0;
        return;
    }
    if (FAILED(rc)) return;
    if (phase == 1) {
        // Phase 1 itself has to wait while the target still depends on other masters; the
        // initiator gets its answer only when the message is taken up again.
        if (IsPendingRequest(target, message, channel, true)) {
            result = 0;
            return;
        }
        BinaryWriter w;
        result = answer(channel, w, SUCCEEDED(EldestPendingRequestTimestampValue().FullWrite(&store_, w)));
        // Once the eldest pending version has been reported, requests are held on the target until
        // phase 2 arrives. This is done only after an answer that went out.
        if (result >= 0) SetPendingRequests(target, false);
        return;
    }
    // Phase 2 without a new version: the initiator's own rollback failed;
    // only what phase 1 held is released.
    rc = S_OK;
    if (second.IsValid()) {
        StoreImpl::ScopedLock lock(store_, 1);
        rc = store_.Rollback(target, second);
    }
    // After the rollback, so that the requests held since phase 1 run on the store as it then is.
    // It happens even if the rollback failed, or they would stay held.
    AnswerPendingRequests(target, false);
    result = rc;
}

void StoreNodeMaster::OnMasterReset(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    if (IsPendingRequest(kAny, message, channel, false)) {
        result = 0;
        return;
    }
    unsigned s = 0;
    if (FAILED(store_.ReadMasterIndex(reader, s)) || s == 0) return;
    store_.ResetInternal();
    // The reset is passed to this master's own slaves and not to other masters, since it came from
    // one of them.
    EmitToSlaves(StoreMessage::reset());
    result = 0;
}

void StoreNodeMaster::OnKeyRangeIndexCompletion(const Binary&, BinaryReader& reader, Channel&, int& result) {
    if (FAILED(ReadMasterIdentifiers(reader, nullptr))) return;
    // Built after the sender's identifiers were merged, so the broadcast contains them too. An
    // empty result means that it could not be built, and nothing is sent.
    const Binary completed = IdentifiersAndRanges(StoreOp::KeyRangeIndexCompleted);
    if (completed.GetSize() == 0) return;
    const int sent = Broadcast(*new StoreNodeResults(*this), completed);
    result = sent < 0 ? sent : 0;
}

void StoreNodeMaster::OnKeyRangeIndexCompleted(const Binary&, BinaryReader& reader, Channel&, int& result) {
    if (FAILED(ReadMasterIdentifiers(reader, nullptr))) return;
    // The exchange ends here: what was learned goes to the slaves and is not broadcast again.
    EmitToSlaves(IdentifiersAndRanges(StoreOp::KeyRangeIndexCompleted));
    result = 0;
}

// ------------------------------------------------------ outside clients

void StoreNodeMaster::OnGetFromWeb(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    std::uint64_t key = 0;
    if (FAILED(reader.ReadUint64(key))) return;
    BinaryWriter w;
    bool ok = w.WriteUint8(StoreOp::GetFromWeb);
    {
        StoreImpl::ScopedLock lock(store_, 1);
        StorePointer* cell = nullptr;
        bool flag = false;
        // Reads at the clock's present begin, taken under the same lock as the read itself, so the
        // two agree.
        const TimestampValue now = store_.MasterGetGlobalTimestampPtr()->GetTimeBegin();
        // A missing value and an empty one look the same to the client: the answer is the code
        // byte alone. The bytes are copied under the lock, as the cell is only borrowed.
        if (store_.GetPtr(Key(key), cell, now, flag) == S_OK && cell->GetLength())
            ok = ok && w.WriteBytes(cell->GetData(), cell->GetLength());
    }
    result = answer(channel, w, ok);
}

namespace {
// Entries of (key, value by value) with no count: the layout of the
// snapshot answers to outside clients.
bool writeUncountedEntries(BinaryWriter& w, const KeyIndex& index, const std::vector<Key>* only) {
    bool ok = true;
    // With a list, entries follow its order and keys that the index lacks are passed over. Without
    // one, the whole index is written in key order. There being no count, these entries must come
    // last in a message.
    if (only) {
        for (const Key& key : *only) {
            auto it = index.find(key.Get());
            if (it != index.end()) ok = ok && StoreNode::fullWriteKeyPtr(w, it->first, it->second) == S_OK;
        }
        return ok;
    }
    for (const auto& [key, cell] : index) ok = ok && StoreNode::fullWriteKeyPtr(w, key, cell) == S_OK;
    return ok;
}
}  // namespace

void StoreNodeMaster::OnSnapshotFromWeb(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    KeyIndex m;
    if (FAILED(readKeyList(reader, m))) {
        // A list that cannot be read gets an empty answer, so the client is not left waiting for
        // one.
        result = channel.AnswerBinary(Binary());
        return;
    }
    // An empty list asks for all keys. This has to be settled before FillSnapshot adds entries to
    // the map, and the answer repeats it as a byte of 0 or 1.
    const bool allKeys = m.empty();
    TimestampValue now;
    HRESULT rc;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        now = store_.MasterGetGlobalTimestampPtr()->GetTimeBegin();
        rc = store_.FillSnapshot(now, m, allKeys);
    }
    BinaryWriter w;
    const bool ok = w.WriteUint8(StoreOp::SnapshotFromWeb) && w.WriteUint8(allKeys ? 1 : 0) &&
                    w.WriteUint64(now.Time()) && writeUncountedEntries(w, m, nullptr);
    releaseKeyIndex(m);
    result = FAILED(rc) ? rc : answer(channel, w, ok);
}

void StoreNodeMaster::OnPutFromWeb(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    if (!IsWebAuthorized(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    std::uint64_t key = 0;
    StorePointer* cell = nullptr;
    HRESULT rc = fullReadKeyPtr(reader, key, cell, &store_);
    if (FAILED(rc) || !cell->HasData()) {
        if (cell) cell->Release();
        result = FAILED(rc) ? rc : E_OUTOFMEMORY;
        return;
    }
    // Serves the replication only. An outside client is not told the version, so it is not pinned
    // and no slot is set, and ReplicatePut is called without the wish for a timestamp.
    TimestampValue t;
    bool changed;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        const TimestampValue before = store_.MasterGetGlobalTimestampPtr()->GetTimeBegin();
        store_.MasterPutPtr(Key(key), cell, t);
        changed = clockMoved(store_, before);
    }
    // Replicated as a slave's put is, so that the masters stay alike.
    result = changed ? ReplicatePut(key, cell, t, false) : 0;
    cell->Release();
}

void StoreNodeMaster::OnCommitFromWeb(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    if (!IsWebAuthorized(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    std::uint32_t n = 0;
    if (FAILED(reader.ReadUint32(n))) return;
    // Each entry is a put of its own, with its own lock hold, its own version and its own message
    // to the other masters. An unreadable entry ends the loop with E_FAIL, and the entries before
    // it remain stored.
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t key = 0;
        StorePointer* cell = nullptr;
        const HRESULT rc = fullReadKeyPtr(reader, key, cell, &store_);
        if (FAILED(rc) || !cell->HasData()) {
            if (cell) cell->Release();
            result = E_FAIL;
            return;
        }
        TimestampValue t;
        bool changed;
        {
            StoreImpl::ScopedLock lock(store_, 1);
            const TimestampValue before = store_.MasterGetGlobalTimestampPtr()->GetTimeBegin();
            store_.MasterPutPtr(Key(key), cell, t);
            changed = clockMoved(store_, before);
        }
        if (changed) ReplicatePut(key, cell, t, false);
        cell->Release();
    }
    result = 0;
}

void StoreNodeMaster::OnLastSnapshotFromWeb(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    std::uint64_t time = 0;
    KeyIndex m;
    if (FAILED(reader.ReadUint64(time)) || FAILED(readKeyList(reader, m))) {
        result = channel.AnswerBinary(Binary());
        return;
    }
    TimestampValue n;
    std::vector<Key> changed;
    HRESULT rc;
    {
        StoreImpl::ScopedLock lock(store_, 1);
        // The client knows versions by their time alone, so the time is taken as one of this
        // store's own, with index 0. An empty key list again means all keys.
        rc = store_.MasterLastSnapshot(TimestampValue(time, 0), m, m.empty(), n, changed, false);
    }
    BinaryWriter w;
    // The answer carries the time reached and, of the whole snapshot, only the keys listed as
    // changed.
    const bool ok = w.WriteUint8(StoreOp::LastSnapshotFromWeb) && w.WriteUint64(n.Time()) &&
                    writeUncountedEntries(w, m, &changed);
    if (rc == S_OK) releaseKeyIndex(m);
    result = answer(channel, w, ok);
}

void StoreNodeMaster::OnCreateObserverFromWeb(const Binary& message, BinaryReader& reader, Channel& channel,
                                              int& result) {
    if (!IsWebAuthorized(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    std::uint8_t full = 0;
    std::uint32_t id = 0;
    std::uint64_t time = 0;
    double period = 0;
    std::uint64_t n = 0;
    if (FAILED(reader.ReadUint8(full)) || FAILED(reader.ReadUint32(id)) || FAILED(reader.ReadUint64(time)) ||
        FAILED(reader.ReadDouble(period)) || FAILED(reader.ReadUint64(n)))
        return;
    // A period that is not a positive number would have the observer thread
    // spin; a count the message cannot hold is refused before reading.
    if (!(period > 0) || !std::isfinite(period) || n > (message.GetSize() - reader.Tell()) / 8) {
        // Not-a-number lands here too, because it fails the comparison with 0.
        result = E_INVALIDARG;
        return;
    }
    auto* snapshot = new SnapshotImpl();
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t key = 0;
        // Needs no check, as the count was compared with the bytes left in the message: with 16
        // bytes left, at most 2 keys get this far.
        reader.ReadUint64(key);
        snapshot->InsertKey(Key(key), full == 1);
    }
    snapshot->SetTimestampValue(TimestampValue(time, 0));
    // The store owns the entry's snapshot and channel copy from here; the
    // observer answers with code 40 on that channel at each change.
    result = store_.CreateObserver(StoreImpl::ObservedSnapshot(nullptr, snapshot, new Channel(channel), id, period));
}

void StoreNodeMaster::OnReadKeysFromWeb(const Binary& message, BinaryReader& reader, Channel& channel, int& result) {
    std::vector<Key> keys;
    if (FAILED(readUserKeys(store_, message, reader, keys))) return;
    BinaryWriter w;
    bool ok = w.WriteUint8(StoreOp::ReadKeysFromWeb) && w.WriteUint64(keys.size());
    // The keys go back in this store's own numbering, in the order in which they were asked for.
    for (const Key& key : keys) ok = ok && w.WriteUint64(key.Get());
    result = answer(channel, w, ok);
}

void StoreNodeMaster::OnCreateKeysFromWeb(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    if (!IsWebAuthorized(channel)) {
        result = E_ACCESSDENIED;
        return;
    }
    std::uint64_t count = 0;
    // Read only to get past its 8 bytes to the prefix; the value is not used.
    std::uint64_t reserved = 0;
    std::string prefix;
    if (FAILED(reader.ReadUint64(count)) || FAILED(reader.ReadUint64(reserved)) || FAILED(reader.ReadString(prefix)))
        return;
    if (count > kMaxKeysPerRequest) {
        result = E_INVALIDARG;
        return;
    }
    const std::vector<Key> keys = store_.CreateKeys(static_cast<std::size_t>(count), prefix.c_str());
    BinaryWriter w;
    bool ok = w.WriteUint8(StoreOp::CreateKeysFromWeb) && w.WriteUint64(count);
    for (const Key& key : keys) ok = ok && w.WriteUint64(key.Get());
    result = answer(channel, w, ok);
}

void StoreNodeMaster::OnGetLocalMasterIdentifierFromWeb(const Binary&, BinaryReader&, Channel& channel,
                                                        int& result) {
    // While recording, port 0 and an empty host name are sent, so the recorded answer does not
    // depend on where the master runs.
    const bool recording = IsRecording();
    BinaryWriter w;
    result = answer(channel, w,
                    w.WriteUint8(StoreOp::GetLocalMasterIdentifierFromWeb) &&
                        w.WriteInt32(recording ? 0 : static_cast<std::int32_t>(identifier_.GetPort())) &&
                        w.WriteString(recording ? std::string() : identifier_.GetHostname()) == S_OK);
}

void StoreNodeMaster::OnDeleteObserverFromWeb(const Binary&, BinaryReader& reader, Channel& channel, int& result) {
    // Clients choose these numbers themselves when they create an observer, so an id identifies
    // one only together with its channel.
    std::uint32_t id = 0;
    if (FAILED(reader.ReadUint32(id))) return;
    // Only an observer of this same connection.
    result = store_.DeleteObserver(StoreImpl::ObservedSnapshot(nullptr, nullptr, &channel, id, 0));
}

void StoreNodeMaster::OnStoreNodeDisconnectFromWeb(const Binary&, BinaryReader&, Channel& channel, int& result) {
    // An outside client has no slave slot to close; its observers are what the store keeps for it,
    // and they all go with the channel.
    result = store_.DeleteObservers(channel);
}

}  // namespace QZ
