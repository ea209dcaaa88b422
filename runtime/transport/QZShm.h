// Shared-memory connections between engines of two processes: a segment
// holding one 1 MiB ring per direction and, after them, one doorbell word per
// ring; and the 16-byte rendezvous segment through which a listener accepts
// them.  A reader's I/O loop that is about to sleep arms its ring's word, and
// the writer rings (Doorbell) only then; where no doorbell can be made both
// loops poll as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/platform/QZDoorbell.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZIShm.h"
#include "runtime/transport/QZOutputs.h"

namespace QZ {

// Writing side of one ring; used by one engine's I/O thread only.  Only the
// ring's unread and state words are shared, always atomically.
class OShm {
public:
    static constexpr int kRingSize = 1048576;
    static constexpr int kDataStart = 8;
    static constexpr int kMinRoom = 10;  // the largest frame header is never split

    explicit OShm(void* ring) : ring_(static_cast<char*>(ring)) {}
    // Rings ringer after every publication when the reader armed *armed.
    void SetDoorbell(DoorbellRinger* ringer, std::uint32_t* armed) {
        ringer_ = ringer;
        armed_ = armed;
    }

    // Bytes the writer may copy now (wrapping to the start of the data area
    // first when fewer than 10 bytes are left before the end).
    int GetAvailable();
    // Publishes n copied bytes (and rings a sleeping reader).
    void AdvanceIndex(int n);
    std::size_t TrySend(const char* data, std::size_t len);
    // 1 when the whole output went into the ring, 0 when part remains.
    int Send(Output& output);
    // Copies outputs[0..count) in order into the ring and publishes them
    // together; the number finished (the first unfinished one keeps its
    // progress).  progressed: set when any byte went in.
    std::size_t SendBatch(Output* const* outputs, std::size_t count, bool& progressed);
    void Heartbeat();
    void Close();
    int GetWriteOffset() const { return writeOffset_; }

private:
    std::uint32_t* Unread() const { return reinterpret_cast<std::uint32_t*>(ring_); }
    std::uint32_t* State() const { return reinterpret_cast<std::uint32_t*>(ring_ + 4); }

    void Ring() {
        if (ringer_) ringer_->Ring(armed_);
    }

    char* ring_;
    DoorbellRinger* ringer_ = nullptr;
    std::uint32_t* armed_ = nullptr;
    int writeOffset_ = kDataStart;
    int skippedTail_ = 0;
    int budget_ = 0;
    int written_ = 0;
};

// One shared-memory connection (the engine's I/O thread).
class Shm : public IPC, public BatchSender {
public:
    BatchSender* GetBatchSender() override { return this; }
    // Two rings, then the doorbell word of ring 0's reader and that of ring 1's.
    static constexpr std::size_t kSegmentSize = 2 * 1048576 + 64;

    // side 0 reads ring 0 (the creating side), side 1 reads ring 1.
    Shm(FileMapping* mapping, int side);
    ~Shm() override;
    // The connecting side: a new segment (seed 0: a fresh one, written back).
    static Shm* Create(unsigned* seed);
    // The listening side: opens the posted segment and removes its name.
    static Shm* Open(const unsigned* seed);

    bool Send(Output& output) override;
    std::size_t SendBatch(Output* const* outputs, std::size_t count, bool& progressed) override;
    bool WritesAtOnce(std::uint64_t) const override { return true; }
    void Close() override;
    bool IsLocal() const override { return true; }
    bool SharesMemory() const override { return true; }
    bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) override;
    int GetWaitHandle() const override { return bell_.GetHandle(); }
    bool ArmWakeup() override;
    void DisarmWakeup() override;

    OShm& Writer() { return writer_; }
    IShm& Reader() { return *reader_; }
    // The listening side, once it accepted the segment: wakes the connecting
    // side when it armed its word while waiting for the answer.
    void WakePeer() {
        if (peerArmed_) ringer_.Ring(peerArmed_);
    }

private:
    std::unique_ptr<FileMapping> mapping_;
    std::unique_ptr<IShm> reader_;
    OShm writer_;
    Doorbell bell_;          // rung by the peer's writer when readArmed_ is set
    DoorbellRinger ringer_;  // rings the peer's reader
    std::uint32_t* readArmed_ = nullptr;
    std::uint32_t* peerArmed_ = nullptr;  // the peer reader's word; null without a ringer
};

// A listener: looks at its rendezvous segment once per I/O step.  Layout:
// slot 0 (uint32 state, uint32 posted seed), uint32 doorbell word (armed
// while the listener's I/O loop sleeps; a connecting side rings it with
// Notify after posting), 4 bytes unused, then slots 1 to kSlots - 1 of 8
// bytes each (state, posted seed).  A segment of only the first 16 bytes
// has slot 0 alone; connecting sides then use that one.
//
// A connecting side makes its segment first, then claims a free slot
// (kFree to kClaimed), writes the seed, sets kPosted and rings.  The listener
// opens the segment of every posted slot and sets kFree (accepted; the next
// connecting side may claim the slot at once) or kRefused (left for the
// poster to free).  While it waits, the connecting side's own ring-0 word is
// armed: the listener's accept rings it.  Several sides can thus be posted
// at once, and each is answered in its own slot.
class ShmConnector : public ClientConnector {
public:
    static constexpr int kSlots = 16;
    // The segment a listener makes, and the smallest a connecting side uses
    // (slot 0 alone).
    static constexpr std::size_t kRendezvousSize = 16 + 8 * (kSlots - 1);
    static constexpr std::size_t kRendezvousMinSize = 16;
    enum : std::uint32_t { kFree = 0, kClaimed = 1, kPosted = 2, kRefused = 3 };

    // The connecting side: a new connection through the rendezvous of seed,
    // or null (no such listener, refused, or no answer within the bound).
    // Blocks the calling thread while the listener answers, at most
    // maxWaitSeconds (a listener whose process died never answers).
    static constexpr double kDefaultMaxWaitSeconds = 60.0;
    static Shm* Connect(std::uint32_t seed, double maxWaitSeconds = kDefaultMaxWaitSeconds);

    // The connecting side, after posting into the rendezvous mapping:
    // wakes the listener's loop when it sleeps.
    static void Notify(const FileMapping& rendezvous);

    ~ShmConnector() override;
    // seed 0: a fresh one, written back.  Null when the segment cannot be made.
    static ShmConnector* Create(unsigned& seed);
    void Accept(Clients& clients, double now) override;
    int GetSocketHandle() const override { return bell_ ? bell_->GetHandle() : -1; }
    bool ArmWakeup() override;
    void DisarmWakeup() override;
    bool Init();
    unsigned GetSeed() const { return seed_; }

private:
    ShmConnector() = default;
    void BindBell();
    // Opens the segment posted in one slot, and answers it.
    void AcceptSlot(char* slot, Clients& clients);

    std::unique_ptr<FileMapping> mapping_;
    std::unique_ptr<Doorbell> bell_;  // null or not valid: polled once per step
    char* rendezvous_ = nullptr;
    unsigned seed_ = 0;
};

}  // namespace QZ
