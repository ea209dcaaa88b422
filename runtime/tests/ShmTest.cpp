// Shared-memory rings: the writer's wrap rules against a reader that
// follows the same rules, messages near the ring size, and the rendezvous.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZShm.h"

using namespace QZ;

namespace {

constexpr std::uint64_t kHeader = std::uint64_t(0x80) << 56;

// Reads a ring as the engine's reader does: never across the end, wrapping
// to offset 8 from 1,048,567 on.
struct RingReader {
    char* ring;
    std::size_t index = 8;
    std::string message;
    std::size_t expected = 0;
    bool assembling = false;

    explicit RingReader(char* r) : ring(r) {}
    std::uint32_t* Unread() { return reinterpret_cast<std::uint32_t*>(ring); }

    // One step; a whole message when one completes.
    bool Step(std::string& out) {
        std::size_t unread = __atomic_load_n(Unread(), __ATOMIC_ACQUIRE);
        std::size_t available = std::min(unread, std::size_t(1048576) - index);
        if (!available) return false;
        std::size_t head = 0;
        if (!assembling) {
            int first;
            std::size_t length;
            bool masked;
            int r = readFrame(ring + index, first, length, masked, static_cast<int>(available));
            EXPECT_GT(r, 0);
            if (r <= 0) return false;
            head = static_cast<std::size_t>(r);
            expected = length;
            message.clear();
            assembling = true;
        }
        std::size_t take = std::min(expected - message.size(), available - head);
        message.append(ring + index + head, take);
        index += head + take;
        if (index >= 1048567) index = 8;
        __atomic_fetch_sub(Unread(), static_cast<std::uint32_t>(head + take), __ATOMIC_ACQ_REL);
        if (message.size() == expected) {
            assembling = false;
            out = message;
            return true;
        }
        return false;
    }
};

std::string payloadOf(const std::string& body) {
    char h[8];
    Header::encode(kHeader, h);
    return std::string(h, Header::size(kHeader)) + body;
}

}  // namespace

// Written one output per call, and in batches (all pending outputs offered
// at once, published together).
TEST(Shm, RingCarriesMessagesAroundTheEnd) {
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "one by one");
        std::vector<char> ring(1048576, 0);
        OShm writer(ring.data());
        RingReader reader(ring.data());
        // Sizes chosen to end near, at and across the end of the ring, and one
        // larger than the ring (3 MiB) that passes in pieces; runs of small
        // ones share a batch.
        std::vector<std::size_t> sizes = {1048000, 500, 1000, 30, 1048400, 7, 3 << 20, 100000, 1048550, 1, 2, 3};
        for (int i = 0; i < 3000; ++i) sizes.push_back(static_cast<std::size_t>(i % 700 + 1));
        std::vector<std::string> bodies;
        std::vector<std::unique_ptr<Output>> outputs;
        for (std::size_t s : sizes) {
            std::string b(s, '\0');
            for (std::size_t i = 0; i < s; ++i) b[i] = static_cast<char>('a' + (i * 7 + s) % 26);
            bodies.push_back(b);
        }
        for (const std::string& b : bodies)
            outputs.push_back(std::make_unique<Output>(Client(), kHeader, Binary(b.data(), b.size(), nullptr), nullptr));
        std::vector<Output*> pending;
        for (auto& o : outputs) pending.push_back(o.get());
        std::size_t next = 0;
        std::vector<std::string> got;
        for (int step = 0; step < 400000 && got.size() < bodies.size(); ++step) {
            if (next < pending.size()) {
                if (batched) {
                    bool progressed = false;
                    next += writer.SendBatch(pending.data() + next, pending.size() - next, progressed);
                } else if (writer.Send(*pending[next]) == 1) {
                    ++next;
                }
            }
            EXPECT_GE(writer.GetWriteOffset(), 8);
            EXPECT_LE(writer.GetWriteOffset(), 1048576);
            std::string m;
            if (reader.Step(m)) got.push_back(m);
        }
        ASSERT_EQ(got.size(), bodies.size());
        for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(got[i] == payloadOf(bodies[i])) << i;
    }
}

TEST(Shm, WriterWaitsWhenTheRingIsFullNearItsEnd) {
    std::vector<char> ring(1048576, 0);
    OShm writer(ring.data());
    // Writer at the very end with the reader far behind: no wrap, no room.
    std::string body(1048576 - 8 - 12, 'x');
    Output big(Client(), kHeader, Binary(body.data(), body.size(), nullptr), nullptr);
    ASSERT_EQ(writer.Send(big), 1);
    EXPECT_GT(writer.GetWriteOffset(), 1048566);
    Output small(Client(), kHeader, Binary("abc", 3, nullptr), nullptr);
    EXPECT_EQ(writer.Send(small), 0);
    EXPECT_GT(writer.GetWriteOffset(), 1048566);
    // Once the reader consumed everything, the next send starts at 8.
    RingReader reader(ring.data());
    std::string m;
    while (!reader.Step(m)) {
    }
    EXPECT_EQ(writer.Send(small), 1);
    EXPECT_EQ(writer.GetWriteOffset(), 8 + 2 + 1 + 3);
    EXPECT_TRUE(reader.Step(m));
    EXPECT_EQ(m, payloadOf("abc"));
}

TEST(Shm, SegmentsAndRendezvous) {
    unsigned seed = 0;
    std::unique_ptr<Shm> created(Shm::Create(&seed));
    ASSERT_TRUE(created);
    EXPECT_NE(seed, 0u);
    std::unique_ptr<Shm> opened(Shm::Open(&seed));
    ASSERT_TRUE(opened);
    EXPECT_FALSE(Shm::Open(&seed)) << "the name is removed once opened";
    EXPECT_TRUE(opened->IsLocal());

    unsigned rseed = 0;
    std::unique_ptr<ShmConnector> listener(ShmConnector::Create(rseed));
    ASSERT_TRUE(listener);
    FileMapping rendezvous;
    char* r = static_cast<char*>(rendezvous.Open(rseed));
    ASSERT_NE(r, nullptr);
    auto* state = reinterpret_cast<std::uint32_t*>(r);
    auto* posted = reinterpret_cast<std::uint32_t*>(r + 4);
    Clients clients;
    listener->Accept(clients, 0);  // nothing posted
    EXPECT_EQ(clients.Size(), 0u);

    unsigned cseed = 0;
    std::unique_ptr<Shm> connecting(Shm::Create(&cseed));
    *posted = cseed;
    __atomic_store_n(state, 2u, __ATOMIC_RELEASE);
    listener->Accept(clients, 0);
    EXPECT_EQ(clients.Size(), 1u);
    EXPECT_EQ(__atomic_load_n(state, __ATOMIC_ACQUIRE), 0u);

    *posted = 12345;  // a segment that does not exist
    __atomic_store_n(state, 2u, __ATOMIC_RELEASE);
    listener->Accept(clients, 0);
    EXPECT_EQ(__atomic_load_n(state, __ATOMIC_ACQUIRE), 3u);
    clients.Close();
}
