// Shared-memory connections between engines of two processes: a 2 MiB
// segment holding one 1 MiB ring per direction, and the 16-byte rendezvous
// segment through which a listener accepts them.  No wake-up crosses the
// processes: both I/O loops poll.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

    // Bytes the writer may copy now (wrapping to the start of the data area
    // first when fewer than 10 bytes are left before the end).
    int GetAvailable();
    // Publishes n copied bytes.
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

    char* ring_;
    int writeOffset_ = kDataStart;
    int skippedTail_ = 0;
    int budget_ = 0;
    int written_ = 0;
};

// One shared-memory connection (the engine's I/O thread).
class Shm : public IPC, public BatchSender {
public:
    static constexpr std::size_t kSegmentSize = 2 * 1048576;

    Shm(FileMapping* mapping, char* readRing, char* writeRing);
    ~Shm() override;
    // The connecting side: a new segment (seed 0: a fresh one, written back).
    static Shm* Create(unsigned* seed);
    // The listening side: opens the posted segment and removes its name.
    static Shm* Open(const unsigned* seed);

    bool Send(Output& output) override;
    std::size_t SendBatch(Output* const* outputs, std::size_t count, bool& progressed) override;
    bool WritesAtOnce() const override { return true; }
    void Close() override;
    bool IsLocal() const override { return true; }
    bool Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) override;

    OShm& Writer() { return writer_; }
    IShm& Reader() { return *reader_; }

private:
    std::unique_ptr<FileMapping> mapping_;
    std::unique_ptr<IShm> reader_;
    OShm writer_;
};

// A listener: polls its rendezvous segment once per I/O step.
class ShmConnector : public ClientConnector {
public:
    static constexpr std::size_t kRendezvousSize = 16;
    enum : std::uint32_t { kFree = 0, kClaimed = 1, kPosted = 2, kRefused = 3 };

    ~ShmConnector() override;
    // seed 0: a fresh one, written back.  Null when the segment cannot be made.
    static ShmConnector* Create(unsigned& seed);
    void Accept(Clients& clients, double now) override;
    bool Init();
    unsigned GetSeed() const { return seed_; }

private:
    ShmConnector() = default;
    std::unique_ptr<FileMapping> mapping_;
    char* rendezvous_ = nullptr;
    unsigned seed_ = 0;
};

}  // namespace QZ
