#include "runtime/transport/QZShm.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZFlags.h"
#include "runtime/transport/QZOutputs.h"

namespace QZ {

namespace {

constexpr int kWrapLimit = OShm::kRingSize - OShm::kMinRoom;  // 1,048,566
constexpr std::uint32_t kWrapUnreadBound = 1048550;
constexpr int kDataSize = OShm::kRingSize - OShm::kDataStart;  // 1,048,568

std::uint32_t* wordAt(char* base, int offset) { return reinterpret_cast<std::uint32_t*>(base + offset); }

constexpr int kRendezvousBell = 8;  // offset of the listener's doorbell word

// Slot i of a rendezvous: its state word, then its posted seed.  Slot 0 lies
// before the doorbell word, the others after the first 16 bytes.
char* rendezvousSlot(char* rendezvous, int i) { return rendezvous + (i == 0 ? 0 : 8 + 8 * i); }

// Ring 0 or 1 of a connection's segment; 2: the doorbell words after them.
char* ringOf(const FileMapping& mapping, int index) {
    return static_cast<char*>(mapping.GetBuffer()) + index * OShm::kRingSize;
}

// The doorbell of a mapping's reader side (ring 0 or 1, or "a" for a rendezvous).
std::string bellName(const FileMapping& mapping, const char* side) { return mapping.GetName() + "." + side; }

}  // namespace

int OShm::GetAvailable() {
    std::uint32_t unread = __atomic_load_n(Unread(), __ATOMIC_ACQUIRE);
    int free = kDataSize - static_cast<int>(unread);
    int toEnd = kRingSize - writeOffset_;
    if (writeOffset_ > kWrapLimit && unread < kWrapUnreadBound) {
        skippedTail_ = toEnd;
        writeOffset_ = kDataStart;
        return free - toEnd;
    }
    if (free >= toEnd) return toEnd;
    return skippedTail_ < free ? free - skippedTail_ : free;
}

void OShm::AdvanceIndex(int n) {
    writeOffset_ += n;
    if (writeOffset_ >= kRingSize) {
        writeOffset_ = kDataStart;
        skippedTail_ = 0;
    }
    // Sequentially consistent, as the reader's arming and its look at the
    // unread count: either the ring below sees the word armed, or the reader
    // sees these bytes before it sleeps.
    __atomic_fetch_add(Unread(), static_cast<std::uint32_t>(n), __ATOMIC_SEQ_CST);
    Ring();
}

std::size_t OShm::TrySend(const char* data, std::size_t len) {
    if (budget_ <= 0) return 0;
    int n = static_cast<int>(std::min<std::size_t>(len, static_cast<std::size_t>(budget_)));
    std::memcpy(ring_ + writeOffset_ + written_, data, static_cast<std::size_t>(n));
    budget_ -= n;
    written_ += n;
    return static_cast<std::size_t>(n);
}

int OShm::Send(Output& output) {
    budget_ = GetAvailable();
    if (budget_ < kMinRoom) return 0;
    written_ = 0;
    bool done = output.Send([this](const char* d, std::size_t n) { return TrySend(d, n); }, nullptr);
    AdvanceIndex(written_);
    written_ = 0;
    budget_ = 0;
    return done ? 1 : 0;
}

std::size_t OShm::SendBatch(Output* const* outputs, std::size_t count, bool& progressed) {
    auto write = [this](const char* d, std::size_t n) { return TrySend(d, n); };
    std::size_t finished = 0;
    written_ = 0;
    budget_ = GetAvailable();
    while (finished < count) {
        if (budget_ < kMinRoom) {
            // Publish what was copied, then look again: the reader may have
            // made room, or the write goes on at the start of the ring.
            if (written_ > 0) {
                AdvanceIndex(written_);
                progressed = true;
                written_ = 0;
            }
            budget_ = GetAvailable();
            if (budget_ < kMinRoom) break;
        }
        if (outputs[finished]->Send(write, nullptr)) {
            ++finished;
        } else if (budget_ >= kMinRoom) {
            break;  // nothing taken although there was room
        } else {
            budget_ = 0;
        }
    }
    if (written_ > 0) {
        AdvanceIndex(written_);
        progressed = true;
    }
    written_ = 0;
    budget_ = 0;
    return finished;
}

void OShm::Heartbeat() {
    std::uint32_t expected = 1;
    __atomic_compare_exchange_n(State(), &expected, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void OShm::Close() {
    __atomic_exchange_n(State(), 2u, __ATOMIC_SEQ_CST);
    Ring();
}

Shm::Shm(FileMapping* mapping, int side)
    : mapping_(mapping),
      reader_(std::make_unique<IShm>(ringOf(*mapping_, side))),
      writer_(ringOf(*mapping_, 1 - side)) {
    char* bells = ringOf(*mapping_, 2);
    // Without a doorbell of its own this side never arms its word, and its
    // peer never rings it: the loop polls.
    if (bell_.Bind(bellName(*mapping_, side == 0 ? "0" : "1"))) readArmed_ = wordAt(bells, 4 * side);
    if (ringer_.Open(bellName(*mapping_, side == 0 ? "1" : "0"))) {
        peerArmed_ = wordAt(bells, 4 * (1 - side));
        writer_.SetDoorbell(&ringer_, peerArmed_);
    }
}

Shm::~Shm() {
    reader_.reset();
    mapping_.reset();
}

Shm* Shm::Create(unsigned* seed) {
    auto mapping = std::make_unique<FileMapping>();
    std::uint32_t s = seed ? *seed : 0;
    char* base = static_cast<char*>(mapping->Create(s, kSegmentSize));
    if (!base) return nullptr;
    if (seed) *seed = s;
    return new Shm(mapping.release(), 0);
}

Shm* Shm::Open(const unsigned* seed) {
    if (!seed) return nullptr;
    auto mapping = std::make_unique<FileMapping>();
    char* base = static_cast<char*>(mapping->Open(*seed));
    if (!base || mapping->GetSize() < kSegmentSize) return nullptr;
    mapping->Unlink();
    return new Shm(mapping.release(), 1);
}

bool Shm::Send(Output& output) { return writer_.Send(output) == 1; }

std::size_t Shm::SendBatch(Output* const* outputs, std::size_t count, bool& progressed) {
    return writer_.SendBatch(outputs, count, progressed);
}

void Shm::Close() { writer_.Close(); }

bool Shm::Listen(Engine& engine, const Client& client, NodeInterpreter& interpreter, double now) {
    if (Flags::QZC_SHM_HEARTBEAT()) {
        writer_.Heartbeat();
        if (reader_->CheckHeartbeat(now)) return true;
    }
    // A peer that closed its side is noticed as a socket's end is, heartbeat
    // or not: otherwise the connection would keep its peer's id (a new
    // connection of that peer could not be named) and its callers would wait
    // for answers that never come.
    return reader_->Listen(engine, client, &interpreter) || reader_->WriterClosed();
}

bool Shm::ArmWakeup() {
    if (!readArmed_) return true;
    Doorbell::Arm(readArmed_);
    return !reader_->HasInput();
}

void Shm::DisarmWakeup() {
    if (readArmed_) bell_.Disarm(readArmed_);
}

ShmConnector::~ShmConnector() {
    if (mapping_) mapping_->Unlink();
    mapping_.reset();
}

ShmConnector* ShmConnector::Create(unsigned& seed) {
    std::unique_ptr<ShmConnector> c(new ShmConnector());
    c->mapping_ = std::make_unique<FileMapping>();
    std::uint32_t s = seed;
    c->rendezvous_ = static_cast<char*>(c->mapping_->Create(s, kRendezvousSize));
    if (!c->rendezvous_) return nullptr;
    c->seed_ = s;
    seed = s;
    c->BindBell();
    return c.release();
}

void ShmConnector::BindBell() {
    bell_.reset();  // frees the name before binding it again
    auto bell = std::make_unique<Doorbell>();
    if (bell->Bind(bellName(*mapping_, "a"))) bell_ = std::move(bell);
}

void ShmConnector::Notify(const FileMapping& rendezvous) {
    char* r = static_cast<char*>(rendezvous.GetBuffer());
    if (!r || rendezvous.GetSize() < kRendezvousMinSize) return;
    // An awake listener needs no ring, nor this side a socket to ring with.
    if (__atomic_load_n(wordAt(r, kRendezvousBell), __ATOMIC_SEQ_CST) == 0) return;
    DoorbellRinger ringer;
    if (ringer.Open(bellName(rendezvous, "a"))) ringer.Ring(wordAt(r, kRendezvousBell));
}

bool ShmConnector::ArmWakeup() {
    if (!bell_) return true;
    Doorbell::Arm(wordAt(rendezvous_, kRendezvousBell));
    for (int i = 0; i < kSlots; ++i)
        if (__atomic_load_n(wordAt(rendezvousSlot(rendezvous_, i), 0), __ATOMIC_SEQ_CST) == kPosted) return false;
    return true;
}

void ShmConnector::DisarmWakeup() {
    if (bell_) bell_->Disarm(wordAt(rendezvous_, kRendezvousBell));
}

bool ShmConnector::Init() {
    auto mapping = std::make_unique<FileMapping>();
    std::uint32_t s = seed_;
    char* r = static_cast<char*>(mapping->Create(s, kRendezvousSize));
    if (!r) return false;
    mapping_ = std::move(mapping);
    rendezvous_ = r;
    BindBell();
    return true;
}

void ShmConnector::Accept(Clients& clients, double) {
    // Every posted slot in one step: connecting sides that posted together
    // do not wait for one another.
    for (int i = 0; i < kSlots; ++i) AcceptSlot(rendezvousSlot(rendezvous_, i), clients);
}

void ShmConnector::AcceptSlot(char* slot, Clients& clients) {
    std::uint32_t* state = wordAt(slot, 0);
    if (__atomic_load_n(state, __ATOMIC_ACQUIRE) != kPosted) return;
    // Any local process can write here: the seed only names a segment, which
    // Open takes only when it is at least a connection's size.
    unsigned seed = __atomic_load_n(wordAt(slot, 4), __ATOMIC_ACQUIRE);
    if (Shm* shm = Shm::Open(&seed)) {
        clients.Add(shm);
        __atomic_exchange_n(state, kFree, __ATOMIC_SEQ_CST);
        // After the state: the woken side reads it as answered.
        shm->WakePeer();
    } else {
        __atomic_exchange_n(state, kRefused, __ATOMIC_ACQ_REL);
    }
}

Shm* ShmConnector::Connect(std::uint32_t seed, double maxWaitSeconds) {
    using Clock = std::chrono::steady_clock;
    // Claiming a slot and waiting for the answer share one bound.
    const auto bound = std::chrono::duration<double>(std::clamp(maxWaitSeconds, 0.0, kDefaultMaxWaitSeconds));
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(bound);
    FileMapping rendezvous;
    char* r = static_cast<char*>(rendezvous.Open(seed));
    if (!r || rendezvous.GetSize() < kRendezvousMinSize) return nullptr;
    // A segment of the smallest size (an older listener) has slot 0 alone;
    // no slot past the segment's end is ever used.
    const int slots = rendezvous.GetSize() >= kRendezvousSize ? kSlots : 1;
    // The segment is made before the claim, so that a slot is held only
    // while the listener opens it.
    unsigned newSeed = 0;
    std::unique_ptr<Shm> shm(Shm::Create(&newSeed));
    if (!shm) return nullptr;
    // When every slot is taken, other sides hold them until the listener
    // opened their segments, a matter of microseconds: short sleeps, growing
    // up to 200 us.
    std::uint32_t* state = nullptr;
    std::chrono::microseconds pause(20);
    for (;;) {
        for (int i = 0; i < slots && !state; ++i) {
            std::uint32_t* s = wordAt(rendezvousSlot(r, i), 0);
            std::uint32_t expected = kFree;
            if (__atomic_compare_exchange_n(s, &expected, kClaimed, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                state = s;
        }
        if (state) break;
        if (Clock::now() >= deadline) {
            // Frees slots left claimed by a process that went away.  A posted
            // or refused slot is left alone: its poster (or the listener)
            // still reads it as its own answer.
            for (int i = 0; i < slots; ++i) {
                std::uint32_t expected = kClaimed;
                __atomic_compare_exchange_n(wordAt(rendezvousSlot(r, i), 0), &expected, kFree, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
            }
            return nullptr;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(200));
    }
    std::uint32_t* posted = state + 1;
    // Armed before posting: the listener's accept rings it (AcceptSlot).  An
    // older listener does not; the timed polls below then see its answer.
    const int bell = shm->GetWaitHandle();
    shm->ArmWakeup();
    __atomic_store_n(posted, newSeed, __ATOMIC_RELEASE);
    __atomic_store_n(state, kPosted, __ATOMIC_SEQ_CST);
    Notify(rendezvous);
    // Answered once the slot no longer shows this post.  A refusal names the
    // seed it refuses: one left for a later side that claimed the slot and
    // posted meanwhile is not this side's.
    const auto answered = [&] {
        return __atomic_load_n(state, __ATOMIC_SEQ_CST) != kPosted ||
               __atomic_load_n(posted, __ATOMIC_ACQUIRE) != newSeed;
    };
    while (!answered() && Clock::now() < deadline) {
        if (bell >= 0) {
            pollfd p{bell, POLLIN, 0};
            if (::poll(&p, 1, 1) > 0 && !answered()) {
                // Rung by someone else (anyone local may send to the
                // doorbell): emptied and armed again, not spun on.
                shm->DisarmWakeup();
                shm->ArmWakeup();
            }
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    shm->DisarmWakeup();
    const bool refused = __atomic_load_n(state, __ATOMIC_ACQUIRE) == kRefused &&
                         __atomic_load_n(posted, __ATOMIC_ACQUIRE) == newSeed;
    if (refused) {
        __atomic_store_n(state, kFree, __ATOMIC_RELEASE);
        return nullptr;
    }
    if (!answered()) {
        // No answer within the bound: the post is taken back, so that the
        // slot does not stay blocked by a segment about to go away.
        std::uint32_t expected = kPosted;
        __atomic_compare_exchange_n(state, &expected, kFree, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
        return nullptr;
    }
    return shm.release();
}

}  // namespace QZ
