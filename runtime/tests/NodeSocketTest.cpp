// The node socket's framing: frames and fragments, pings, close, deflate,
// the message-size bound, and framed outputs written through it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZClient.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/node/QZSendOptions.h"
#include "foundation/platform/QZClock.h"
#include "runtime/transport/QZInflightBound.h"
#include "runtime/transport/QZMessageLimits.h"
#include "runtime/transport/QZNodeSocket.h"
#include "runtime/transport/QZOutputs.h"
#include "runtime/transport/QZSocket.h"
#include "runtime/transport/QZSocketConnector.h"
#include "runtime/tests/EngineFixture.h"
#include "runtime/tests/LoopbackTcp.h"

using namespace QZ;

namespace {

struct Received {
    std::string bytes;
    std::size_t compressed;
};

// A node socket on one end of a socket pair; the test plays the peer.
struct Pair {
    int peer = -1;
    std::unique_ptr<NodeSocket> ns;
    std::vector<Received> messages;
    std::string error;

    Pair() {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        peer = sv[1];
        ns = std::make_unique<NodeSocket>(new Socket(sv[0], nullptr));
    }
    ~Pair() { ::close(peer); }

    void Put(const std::string& bytes) { ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }
    // Sends bytes of any size, reading in between, then reads what is left;
    // true once the connection is lost.
    bool Feed(const std::string& bytes) {
        std::size_t at = 0;
        bool lost = false;
        while (at < bytes.size() && !lost) {
            const ssize_t n = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) return Step();
            if (n > 0) at += static_cast<std::size_t>(n);
            lost = Step();
        }
        for (int i = 0; i < 64 && !lost; ++i) lost = Step();
        return lost;
    }
    bool Step() {
        bool working = false;
        return ns->ReadStep(
            [&](char* d, std::size_t n, std::size_t c) {
                messages.push_back({std::string(d ? d : "", n), c});
                deallocateArrayChar(d);
            },
            error, working);
    }
    std::string Drain(int waitMs = 50) {
        std::string out;
        char buf[65536];
        while (waitForData(peer, waitMs)) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

std::string frame(int first, const std::string& payload, const char* mask = nullptr) {
    std::string f(1, static_cast<char>(first));
    std::size_t n = payload.size();
    char m = mask ? char(0x80) : 0;
    if (n < 126) {
        f += static_cast<char>(m | static_cast<char>(n));
    } else if (n < 65536) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(m | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xFF);
    }
    if (mask) {
        f.append(mask, 4);
        std::string p = payload;
        for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= mask[i & 3];
        return f + p;
    }
    return f + payload;
}

// Raw deflate with a sync flush, without the 00 00 FF FF tail.
std::string deflateRaw(const std::string& in) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out - 4);
    deflateEnd(&z);
    return out;
}

const std::string kClose = "\x88\x02\x03\xE8";

}  // namespace

TEST(NodeSocket, FramesSplitAnywhereAreRebuilt) {
    Pair p;
    std::string two = frame(0x82, "one") + frame(0x82, "two");
    p.Put(two);
    EXPECT_FALSE(p.Step());
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[0].bytes, "one");
    EXPECT_EQ(p.messages[1].bytes, "two");

    // A header split after its first byte; a masked header split in its key;
    // a long payload arriving over several steps.
    const char mask[4] = {1, 2, 3, 4};
    std::string big(20000, 'q');
    std::string stream = frame(0x82, "abc") + frame(0x82, "masked", mask) + frame(0x82, big);
    std::size_t cuts[] = {1, 6, 9, 20, 4000, stream.size()};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        p.Put(stream.substr(at, cut - at));
        at = cut;
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(p.Step());
    }
    ASSERT_EQ(p.messages.size(), 5u);
    EXPECT_EQ(p.messages[2].bytes, "abc");
    EXPECT_EQ(p.messages[3].bytes, "masked");
    EXPECT_EQ(p.messages[4].bytes, big);

    // An empty final data frame is an empty message.
    p.Put(frame(0x82, ""));
    EXPECT_FALSE(p.Step());
    ASSERT_EQ(p.messages.size(), 6u);
    EXPECT_EQ(p.messages[5].bytes, "");
}

TEST(NodeSocket, PingPongAndClose) {
    Pair p;
    const char mask[4] = {9, 8, 7, 6};
    p.Put(frame(0x89, "abc", mask));
    EXPECT_FALSE(p.Step());
    EXPECT_EQ(p.Drain(), std::string("\x8A\x03" "abc"));

    p.ns->Ping();
    EXPECT_FALSE(p.Step());
    EXPECT_EQ(p.Drain(), std::string("\x89\x00", 2));

    EXPECT_EQ(p.ns->LastPong(), 0.0);
    p.Put(frame(0x8A, "x"));
    EXPECT_FALSE(p.Step());
    EXPECT_GT(p.ns->LastPong(), 0.0);
    EXPECT_NEAR(p.ns->LastPong(), getCurrentTime(), 5.0);

    p.Put(frame(0x88, "\x03\xE8"));
    EXPECT_TRUE(p.Step());
    EXPECT_EQ(p.Drain(), kClose);
    EXPECT_TRUE(p.error.empty());
    EXPECT_TRUE(p.messages.empty());
}

TEST(NodeSocket, FragmentsWithAPingBetween) {
    Pair p;
    p.Put(frame(0x02, "ab") + frame(0x00, "cd") + frame(0x89, "") + frame(0x80, "ef"));
    EXPECT_FALSE(p.Step());
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].bytes, "abcdef");
    EXPECT_EQ(p.Drain(), std::string("\x8A\x00", 2));
}

TEST(NodeSocket, CompressedFragmentsWithoutInflateInit) {
    Pair p;
    std::string text(5000, 'w');
    text += "end";
    std::string c = deflateRaw(text);
    std::string a = c.substr(0, c.size() / 2), b = c.substr(c.size() / 2);
    p.Put(frame(0x42, a) + frame(0x80, b));
    EXPECT_FALSE(p.Step());
    ASSERT_EQ(p.messages.size(), 1u);
    EXPECT_EQ(p.messages[0].bytes, text);
    EXPECT_EQ(p.messages[0].compressed, c.size());

    // The history carries over to the next message (context takeover).
    std::string again = deflateRaw(text);
    p.Put(frame(0xC2, again));
    EXPECT_FALSE(p.Step());
    ASSERT_EQ(p.messages.size(), 2u);
}

TEST(NodeSocket, OversizedMessagesCloseWithAPublishedError) {
    setMaxMessageSize(1000);
    struct Case {
        const char* name;
        std::string stream;
    } cases[] = {
        {"announced", frame(0x82, std::string(1500, 'a'))},
        {"fragments", frame(0x02, std::string(600, 'a')) + frame(0x80, std::string(600, 'b'))},
        {"inflated", frame(0xC2, deflateRaw(std::string(100000, '\0')))},
    };
    for (auto& c : cases) {
        Pair p;
        p.Put(c.stream);
        bool lost = false;
        for (int i = 0; i < 4 && !lost; ++i) lost = p.Step();
        EXPECT_TRUE(lost) << c.name;
        EXPECT_TRUE(p.messages.empty()) << c.name;
        EXPECT_NE(p.error.find("maximum size"), std::string::npos) << c.name;
        EXPECT_EQ(p.Drain(), kClose) << c.name;
    }
    setMaxMessageSize(0);
}

// A peer held to an inflight bound (here one that trusts nobody): a message
// announced, joined or inflated past the bound per peer ends the
// connection, and so do bytes that would pass the bound in all; a frame's
// payload grows as its bytes arrive; a lifted peer sends what it likes.
TEST(NodeSocket, AnUnprovenPeersMessagesAreBoundedWhileTheyArrive) {
    const auto bound = std::make_shared<InflightBound>(100000, 150000, nullptr);
    const auto bounded = [&] {
        auto p = std::make_unique<Pair>();
        p->ns->SetInflightBound(bound);
        return p;
    };
    const struct {
        const char* name;
        std::string stream;
    } past[] = {
        {"announced", frame(0x82, std::string(200000, 'a')).substr(0, 2000)},
        {"fragments", frame(0x02, std::string(60000, 'a')) + frame(0x80, std::string(60000, 'b'))},
        {"inflated", frame(0xC2, deflateRaw(std::string(300000, '\0')))},
    };
    for (const auto& c : past) {
        auto p = bounded();
        EXPECT_TRUE(p->Feed(c.stream)) << c.name;
        EXPECT_TRUE(p->messages.empty()) << c.name;
        EXPECT_NE(p->error.find("connection closed: a message of a peer that has not proved who it is passes 100000 "
                                "bytes"),
                  std::string::npos)
            << c.name << ": " << p->error;
        EXPECT_EQ(p->Drain(), kClose) << c.name;
        EXPECT_EQ(bound->Charged(), 0u) << c.name;
    }

    // Within the bound per peer: what is held grows with what came, not
    // with what was announced.
    const std::string whole = frame(0x82, std::string(90000, 'w'));
    auto first = bounded();
    EXPECT_FALSE(first->Feed(whole.substr(0, 1000)));
    EXPECT_EQ(bound->Charged(), 65536u);
    EXPECT_FALSE(first->Feed(whole.substr(1000, 79000)));
    EXPECT_EQ(bound->Charged(), 90000u);
    // A second peer's bytes would pass the bound in all: it goes, the
    // first stays and finishes.
    auto second = bounded();
    EXPECT_TRUE(second->Feed(whole.substr(0, 70000)));
    EXPECT_NE(second->error.find("pass 150000 bytes in all"), std::string::npos) << second->error;
    EXPECT_EQ(bound->Charged(), 90000u);
    EXPECT_FALSE(first->Feed(whole.substr(80000)));
    ASSERT_EQ(first->messages.size(), 1u);
    EXPECT_EQ(first->messages[0].bytes, std::string(90000, 'w'));
    EXPECT_EQ(bound->Charged(), 0u);

    auto lifted = bounded();
    lifted->ns->LiftInflightBound();
    EXPECT_FALSE(lifted->Feed(frame(0x82, std::string(400000, 'l'))));
    ASSERT_EQ(lifted->messages.size(), 1u);
    EXPECT_EQ(lifted->messages[0].bytes.size(), 400000u);
    EXPECT_EQ(bound->Charged(), 0u);
}

// A control frame carries at most 125 bytes, from any peer: a larger one
// ends the connection before anything is allocated for it.
TEST(NodeSocket, AControlFrameLargerThanAllowedEndsTheConnection) {
    Pair p;
    EXPECT_TRUE(p.Feed(frame(0x89, std::string(126, 'p'))));
    EXPECT_NE(p.error.find("control frame of more than 125 bytes"), std::string::npos) << p.error;
    EXPECT_EQ(p.Drain(), kClose);
}

TEST(NodeSocket, BadCompressedDataIsNeverDelivered) {
    Pair p;
    p.Put(frame(0xC2, std::string("\xff\xff\xff\xff garbage", 12)));
    EXPECT_TRUE(p.Step());
    EXPECT_TRUE(p.messages.empty());
    EXPECT_NE(p.error.find("inflated"), std::string::npos);
}

TEST(NodeSocket, RefusedOpcodeAndPeerGone) {
    {
        Pair p;
        p.Put(frame(0x83, "x"));
        EXPECT_TRUE(p.Step());
        EXPECT_EQ(p.Drain(), kClose);
    }
    {
        Pair p;
        ::shutdown(p.peer, SHUT_WR);
        EXPECT_TRUE(p.Step());
        EXPECT_EQ(p.ns->GetSocketHandle(), -1);
        EXPECT_TRUE(p.Step());
    }
}

// Outputs written through one node socket and read back by another.
TEST(NodeSocket, OutputsRoundTripPlainAndCompressed) {
    for (bool deflate : {false, true}) {
        int sv[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        NodeSocket writer(new Socket(sv[0], nullptr));
        NodeSocket reader(new Socket(sv[1], nullptr));
        if (deflate) {
            EXPECT_EQ(writer.DeflateInit(15, false), Z_OK);
            EXPECT_EQ(reader.InflateInit(15), Z_OK);
        }
        std::vector<std::string> bodies = {"", "small", std::string(300000, 'z') + "tail"};
        std::vector<std::string> got;
        std::uint64_t header = std::uint64_t(0x80) << 56 | std::uint64_t(0x123456) << 32 | 42u;
        std::string head(8, '\0');
        Header::encode(header, head.data());
        head.resize(Header::size(header));
        std::string error;
        for (auto& b : bodies) {
            Output out(Client(), header, Binary(b.data(), b.size(), nullptr), nullptr);
            bool done = false;
            for (int i = 0; i < 10000 && !done; ++i) {
                done = writer.Send(out);
                bool working = false;
                reader.ReadStep([&](char* d, std::size_t n, std::size_t) {
                    got.emplace_back(d ? d : "", n);
                    deallocateArrayChar(d);
                }, error, working);
            }
            ASSERT_TRUE(done);
        }
        for (int i = 0; i < 1000 && got.size() < bodies.size(); ++i) {
            bool working = false;
            reader.ReadStep([&](char* d, std::size_t n, std::size_t) {
                got.emplace_back(d ? d : "", n);
                deallocateArrayChar(d);
            }, error, working);
        }
        ASSERT_EQ(got.size(), bodies.size()) << deflate;
        for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(got[i] == head + bodies[i]) << deflate << " " << i;
        EXPECT_TRUE(error.empty());
    }
}

// A compressed message whose deflate stream ends before its bytes do must
// not keep the reader inflating for ever.
TEST(NodeSocket, BytesAfterAnEndedDeflateStreamDoNotHang) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string in = "complete", out(256, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    Pair p;
    p.Put(frame(0xC2, out + "trailing"));
    bool lost = false;
    for (int i = 0; i < 4 && !lost; ++i) lost = p.Step();
    EXPECT_TRUE(lost || p.messages.size() <= 1u);
}

// The output queue writes the outputs of one client through the node
// socket in gathered writes: order, content and resumption are kept when
// the socket takes only part of a batch, with plain and sliced bodies, and
// other clients in between.
TEST(NodeSocket, BatchedOutputsKeepOrderThroughPartialWrites) {
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflate" : "plain");
        struct Link {
            NodeSocket* writer;  // owned by the client
            std::unique_ptr<NodeSocket> reader;
            Client client;
            std::vector<std::string> expected, got;
        };
        std::vector<std::unique_ptr<Link>> links;
        for (int id = 1; id <= 2; ++id) {
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            int small = 4096;
            ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            auto link = std::make_unique<Link>();
            link->writer = new NodeSocket(new Socket(sv[0], nullptr));
            link->reader = std::make_unique<NodeSocket>(new Socket(sv[1], nullptr));
            if (deflate) {
                ASSERT_EQ(link->writer->DeflateInit(15, false), Z_OK);
                ASSERT_EQ(link->reader->InflateInit(15), Z_OK);
            }
            link->client = Client(ClientId::From(0, id), link->writer);
            links.push_back(std::move(link));
        }
        Outputs outputs;
        const std::uint64_t header = std::uint64_t(0x80) << 56 | std::uint64_t(7) << 32;
        std::string head(8, '\0');
        Header::encode(header, head.data());
        head.resize(Header::size(header));
        for (int i = 0; i < 260; ++i) {
            Link& l = *links[i % 3 == 0 ? 1 : 0];
            std::string text = "message " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 37 % 3000), 'a' + i % 26);
            Binary body;
            if (i % 50 == 7) {
                // A large sliced body: written in place, slice after slice.
                std::vector<Binary> parts{toBinary(text.data(), text.size())};
                for (int k = 0; k < 3; ++k) {
                    std::string part(70000 + k, static_cast<char>('k' + k));
                    parts.push_back(toBinary(part.data(), part.size()));
                    text += part;
                }
                body = BinaryImpl::createSlicedBinary(std::move(parts));
            } else {
                body = toBinary(text.data(), text.size());
            }
            l.expected.push_back(head + text);
            outputs.Push(l.client, header, body);
        }
        std::size_t reported = 0;
        std::string error;
        for (int round = 0; round < 200000 && outputs.Size() > 0; ++round) {
            std::size_t pass = 0;
            outputs.Send(100, [&](const Binary&, std::size_t) { ++pass; });
            ASSERT_LE(pass, 100u);
            reported += pass;
            for (auto& l : links) {
                bool working = false;
                l->reader->ReadStep([&](char* d, std::size_t n, std::size_t) {
                    l->got.emplace_back(d ? d : "", n);
                    deallocateArrayChar(d);
                }, error, working);
            }
        }
        EXPECT_EQ(outputs.Size(), 0u);
        EXPECT_EQ(reported, 260u);
        for (auto& l : links) {
            for (int i = 0; i < 100000 && l->got.size() < l->expected.size(); ++i) {
                bool working = false;
                if (l->reader->ReadStep([&](char* d, std::size_t n, std::size_t) {
                    l->got.emplace_back(d ? d : "", n);
                    deallocateArrayChar(d);
                }, error, working)) break;
            }
            ASSERT_EQ(l->got.size(), l->expected.size());
            for (std::size_t i = 0; i < l->got.size(); ++i) ASSERT_TRUE(l->got[i] == l->expected[i]) << i;
        }
        EXPECT_TRUE(error.empty()) << error;
    }
}

namespace {

// A client's socket and a reader at its other end, both buffers set to
// `bufferBytes`, with the frame head that every output of these tests carries.
struct FramedSocketPair {
    static constexpr std::uint64_t kHeader = std::uint64_t(0x80) << 56 | std::uint64_t(7) << 32;
    static std::array<int, 2> MakePair(int bufferBytes) {
        std::array<int, 2> sv{-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv.data()) != 0) ADD_FAILURE() << "no socket pair";
        ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        return sv;
    }
    explicit FramedSocketPair(int bufferBytes)
        : fds(MakePair(bufferBytes)),
          client(ClientId::From(0, 1), new NodeSocket(new Socket(fds[0], nullptr))),
          reader(new Socket(fds[1], nullptr)),
          head(8, '\0') {
        Header::encode(kHeader, head.data());
        head.resize(Header::size(kHeader));
    }
    std::array<int, 2> fds;
    Client client;
    NodeSocket reader;
    std::string head;
};

}  // namespace

// A writer call that gathers more outputs than one system call takes goes
// on with the next call where the first ended.  Each case fills the gather
// exactly up to an output's end (four pieces an output: its prefix and a
// body of three slices; or two pieces: a prefix and one slice, past 128
// outputs as in the unbounded flush at an engine's stop).
TEST(NodeSocket, OutputsPastOneGatheredWriteKeepEveryFrameWhole) {
    struct Case {
        const char* name;
        int slices;  // of each body
        int count;   // outputs queued
        int max;     // outputs one Send may write (-1: no limit)
    };
    const Case cases[] = {
        {"three slices a body, 100 a step", 3, 100, 100},
        {"one slice a body, unbounded flush", 1, 300, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramedSocketPair pair(4 << 20);
        Client& client = pair.client;
        NodeSocket& reader = pair.reader;
        const std::uint64_t header = FramedSocketPair::kHeader;
        const std::string& head = pair.head;
        Outputs outputs;
        std::vector<std::string> expected, got;
        for (int i = 0; i < c.count; ++i) {
            std::vector<Binary> parts;
            std::string text;
            for (int k = 0; k < c.slices; ++k) {
                const std::string part = std::to_string(i) + ":" + std::to_string(k) + std::string(20, 'a' + k);
                parts.push_back(toBinary(part.data(), part.size()));
                text += part;
            }
            const Binary body = c.slices == 1 ? parts[0] : BinaryImpl::createSlicedBinary(std::move(parts));
            expected.push_back(head + text);
            outputs.Push(client, header, body);
        }
        std::string error;
        const auto read = [&] {
            bool working = false;
            return reader.ReadStep([&](char* d, std::size_t n, std::size_t) {
                got.emplace_back(d ? d : "", n);
                deallocateArrayChar(d);
            }, error, working);
        };
        for (int round = 0; round < 1000 && outputs.Size() > 0; ++round) {
            outputs.Send(c.max, nullptr);
            read();
        }
        EXPECT_EQ(outputs.Size(), 0u);
        for (int i = 0; i < 1000 && got.size() < expected.size() && error.empty(); ++i)
            if (read()) break;
        EXPECT_TRUE(error.empty()) << error;
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
    }
}

// An output pushed to the front of the queue while its client's frame is
// half written goes out after that frame, never inside it.
TEST(NodeSocket, OutputPushedInFrontOfAHalfWrittenFrameWaitsForItsEnd) {
    FramedSocketPair pair(4096);
    Client& client = pair.client;
    NodeSocket& reader = pair.reader;
    const std::uint64_t header = FramedSocketPair::kHeader;
    const std::string& head = pair.head;
    const std::string large(300000, 'L'), urgent = "urgent";
    Outputs outputs;
    outputs.Push(client, header, toBinary(large.data(), large.size()));
    outputs.Send(100, nullptr);  // the socket takes a part of it only
    ASSERT_EQ(outputs.Size(), 1u);
    outputs.PushFront(client, header, toBinary(urgent.data(), urgent.size()));
    std::vector<std::string> got;
    std::string error;
    for (int round = 0; round < 100000 && got.size() < 2 && error.empty(); ++round) {
        outputs.Send(100, nullptr);
        bool working = false;
        if (reader.ReadStep([&](char* d, std::size_t n, std::size_t) {
                got.emplace_back(d ? d : "", n);
                deallocateArrayChar(d);
            }, error, working))
            break;
    }
    EXPECT_TRUE(error.empty()) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0] == head + large);
    EXPECT_EQ(got[1], head + urgent);
}

namespace {

// Splits a byte stream into frames (unmasking masked ones); false when it
// does not end on a frame boundary.
struct WireFrame {
    int first;
    bool masked;
    std::string payload;
};
bool splitFrames(const std::string& s, std::vector<WireFrame>& out) {
    std::size_t at = 0;
    while (at < s.size()) {
        if (s.size() - at < 2) return false;
        const int first = static_cast<unsigned char>(s[at]);
        const bool masked = (static_cast<unsigned char>(s[at + 1]) & 0x80) != 0;
        std::uint64_t n = static_cast<unsigned char>(s[at + 1]) & 0x7F;
        std::size_t h = 2;
        if (n == 126 || n == 127) {
            const std::size_t bytes = n == 126 ? 2 : 8;
            if (s.size() - at < 2 + bytes) return false;
            n = 0;
            for (std::size_t i = 0; i < bytes; ++i) n = n << 8 | static_cast<unsigned char>(s[at + 2 + i]);
            h += bytes;
        }
        unsigned char key[4] = {0, 0, 0, 0};
        if (masked) {
            if (s.size() - at < h + 4) return false;
            std::memcpy(key, s.data() + at + h, 4);
            h += 4;
        }
        if (s.size() - at - h < n) return false;
        std::string payload = s.substr(at + h, static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
        out.push_back({first, masked, std::move(payload)});
        at += h + static_cast<std::size_t>(n);
    }
    return true;
}

void shrinkBuffers(const Pair& p) {
    int small = 4096;
    ::setsockopt(p.ns->GetSocketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

}  // namespace

// A ping answered while a large data frame is half written: the pong, a
// requested ping and the answer to a close wait for the end of that frame,
// and the I/O step that queues them never waits for the peer to read.
TEST(NodeSocket, ControlFramesGoOutBetweenDataFramesNeverInside) {
    Socket::SetFullSendTimeout(300);  // bounds any wait for the peer
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "ping");
        Pair p;
        shrinkBuffers(p);
        const std::string big(300000, 'd');
        Output out(Client(), std::uint64_t(0x80) << 56, Binary(big.data(), big.size(), nullptr), nullptr);
        ASSERT_FALSE(p.ns->Send(out));  // half written: the socket is full
        const char mask[4] = {5, 6, 7, 8};
        p.Put(frame(0x89, "abc", mask));
        p.ns->Ping();
        if (close) p.Put(frame(0x88, "\x03\xE8"));
        EXPECT_EQ(p.Step(), close);
        // Nothing was written into the half-written frame.
        EXPECT_EQ(p.ns->PendingControlBytes(), close ? 11u : 7u);

        std::string wire;
        bool done = false;
        for (int i = 0; i < 100000 && !done; ++i) {
            wire += p.Drain(1);
            done = p.ns->Send(out);
        }
        ASSERT_TRUE(done);
        if (!close) {
            EXPECT_FALSE(p.Step());
        }
        wire += p.Drain();
        std::vector<WireFrame> frames;
        ASSERT_TRUE(splitFrames(wire, frames));
        ASSERT_EQ(frames.size(), close ? 4u : 3u);
        EXPECT_EQ(frames[0].first, 0x82);
        const std::size_t head = Header::size(std::uint64_t(0x80) << 56);
        EXPECT_EQ(frames[0].payload.size(), head + big.size());
        EXPECT_TRUE(frames[0].payload.substr(head) == big);
        EXPECT_EQ(frames[1].first, 0x89);  // the requested ping, queued before the read
        EXPECT_EQ(frames[1].payload, "");
        EXPECT_EQ(frames[2].first, 0x8A);
        EXPECT_EQ(frames[2].payload, "abc");
        if (close) {
            EXPECT_EQ(frames[3].first, 0x88);
        }
        for (auto& f : frames) EXPECT_FALSE(f.masked);
    }
    Socket::SetFullSendTimeout(0);
}

// A peer that pings and never reads: each step returns at once, and besides
// a pong partly written at most one waits, the answer to its latest ping.
TEST(NodeSocket, PeerThatPingsAndNeverReadsGetsOnePendingPong) {
    Socket::SetFullSendTimeout(60000);  // a step that waited for room would hang the test
    Pair p;
    shrinkBuffers(p);
    const std::string payload(100, 'p');
    for (int i = 0; i < 2000; ++i) {
        p.Put(frame(0x89, payload + std::to_string(i)));
        EXPECT_FALSE(p.Step());
        // The pong being written, and the one answering the latest ping.
        ASSERT_LE(p.ns->PendingControlBytes(), 2 * (2 + payload.size() + 4)) << i;
    }
    EXPECT_GT(p.ns->PendingControlBytes(), 0u);  // the peer's buffers are full
    // Once the peer reads, the last ping's answer arrives whole.
    std::string wire;
    for (int i = 0; i < 200 && p.ns->PendingControlBytes() > 0; ++i) {
        wire += p.Drain();
        EXPECT_FALSE(p.Step());
    }
    wire += p.Drain();
    std::vector<WireFrame> frames;
    ASSERT_TRUE(splitFrames(wire, frames));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, 0x8A);
    EXPECT_EQ(frames.back().payload, payload + "1999");
    Socket::SetFullSendTimeout(0);
}

// The client side of a WebSocket masks every frame it sends, data and
// control; a node socket reads masked and unmasked frames alike.
TEST(NodeSocket, MaskedFramesFromTheClientSide) {
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflate" : "plain");
        Pair p;
        p.ns->MaskFrames();
        if (deflate) {
            ASSERT_EQ(p.ns->DeflateInit(15, false), Z_OK);
        }
        const std::uint64_t header = std::uint64_t(0x80) << 56 | std::uint64_t(7) << 32;
        std::vector<std::string> bodies = {"", "small", std::string(70000, 'm')};
        for (auto& b : bodies) {
            Output out(Client(), header, Binary(b.data(), b.size(), nullptr), nullptr);
            bool done = false;
            std::string wire;
            for (int i = 0; i < 1000 && !done; ++i) {
                done = p.ns->Send(out);
                wire += p.Drain();
            }
            ASSERT_TRUE(done);
            wire += p.Drain();
            std::vector<WireFrame> frames;
            ASSERT_TRUE(splitFrames(wire, frames));
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_TRUE(frames[0].masked);
            EXPECT_EQ(frames[0].first, deflate ? 0xC2 : 0x82);
            // What a server reads back after unmasking.
            int sv[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            NodeSocket server(new Socket(sv[0], nullptr));
            ASSERT_EQ(::send(sv[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
            std::string got, error;
            for (int i = 0; i < 100 && got.empty(); ++i) {
                bool working = false;
                server.ReadStep([&](char* d, std::size_t n, std::size_t) {
                    got.assign(d ? d : "", n);
                    deallocateArrayChar(d);
                }, error, working);
            }
            ::close(sv[1]);
            std::string head(8, '\0');
            Header::encode(header, head.data());
            head.resize(Header::size(header));
            EXPECT_TRUE(got == head + b) << b.size();
        }
        p.Put(frame(0x89, "abc"));
        p.ns->Ping();
        EXPECT_FALSE(p.Step());
        std::vector<WireFrame> frames;
        ASSERT_TRUE(splitFrames(p.Drain(), frames));
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].first, 0x89);
        EXPECT_EQ(frames[1].first, 0x8A);
        EXPECT_EQ(frames[1].payload, "abc");
        for (auto& f : frames) EXPECT_TRUE(f.masked);
    }
}

// An engine whose one peer floods it with pings and never reads keeps
// answering its other peers: its I/O thread never waits on a full socket.
TEST(NodeSocket, PeerThatNeverReadsHoldsUpNoOtherConnection) {
    int port = 0;
    std::unique_ptr<SocketConnector> connector(SocketConnector::Create(port, false, true));
    ASSERT_TRUE(connector);
    QZTest::RunningEngine e;
    e.connectors.Add(*connector);
    const int flooder = QZTest::connectTo(port);
    ASSERT_GE(flooder, 0);
    int small = 4096;
    ::setsockopt(flooder, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    enableNonBlockingMode(flooder);
    const std::string ping = frame(0x89, std::string(60000, 'x'), "\x01\x02\x03\x04");
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sent < 400 * ping.size() && std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::send(flooder, ping.data() + sent % ping.size(), ping.size() - sent % ping.size(), MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int other = QZTest::connectTo(port);
    ASSERT_GE(other, 0);
    const std::string hello = frame(0x89, "other", "\x09\x08\x07\x06");
    ASSERT_EQ(::send(other, hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
    // Answered while the flooder's pongs wait (a write bound is 10 s).
    std::string answer;
    char buf[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answer.size() < 7 && std::chrono::steady_clock::now() < deadline) {
        if (!waitForData(other, 100)) continue;
        const ssize_t n = ::recv(other, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answer, std::string("\x8A\x05") + "other");
    ::close(other);
    ::close(flooder);
    e.Shutdown();
}

// A peer that takes nothing more (its receiving side shut) makes every
// write fail while nothing ever comes to read: the connection ends at the
// failed write, as when a read finds it lost, and its queued outputs go.
TEST(NodeSocket, AFailedWriteEndsTheConnectionAtOnce) {
    QZTest::RunningEngine e;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Client peer(ClientId::From(0xFFFFFF, 1), new NodeSocket(new Socket(sv[0], nullptr)));
    e.engine->GetClients().Add(peer);
    ASSERT_EQ(::shutdown(sv[1], SHUT_RD), 0);
    // The first send is queued; the I/O loop may find the connection lost
    // before the next ones, which are then refused as sends to a closed
    // client.
    EXPECT_EQ(e.engine->SendText(peer, Message("{\"n\":1}"), SendOptions()), S_OK);
    for (int i = 0; i < 2; ++i) {
        const int sent = e.engine->SendText(peer, Message("{\"n\":1}"), SendOptions());
        EXPECT_TRUE(sent == S_OK || (sent == E_FAIL && peer->IsClosed())) << sent;
    }
    // The interpreter hears of it as of any lost connection, on its own
    // thread and possibly after the client closed.
    const auto toldClosed = [&e] {
        std::size_t told = 0;
        for (const QZTest::Seen& seen : e.recorder.Snapshot()) told += seen.text == "{\"_\":\"clientClosed\"}" ? 1 : 0;
        return told;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while ((!peer->IsClosed() || e.outputs.Size() != 0 || toldClosed() == 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(peer->IsClosed());
    EXPECT_EQ(e.outputs.Size(), 0u);
    EXPECT_EQ(peer->GetSocketHandle(), -1);
    EXPECT_EQ(toldClosed(), 1u);
    e.Shutdown();
    ::close(sv[1]);
}

// A request, an answer or an end of answers of a lone exchange to a plain
// connection is written by the thread that pushes it while nothing is
// queued; a plain message, one outside a lone exchange (the I/O loop gathers
// those), a send made while a socket's messages are being delivered, and a
// monitored message are queued for the I/O loop.
TEST(NodeSocket, ARequestAnswerOrEndLeavesFromThePushingThread) {
    struct Case {
        const char* name;
        std::uint64_t header;
        bool lone;        // pushed inside a lone exchange
        bool delivering;  // pushed inside a socket's delivery
        bool atOnce;
    };
    const Case cases[] = {
        {"request", toHeader(true, 7, 3), true, false, true},
        {"answer", toHeader(true, 7, 4), true, false, true},
        {"end of answers", toHeader(true, 7, 5), true, false, true},
        {"plain message", toHeader(true), true, false, false},
        {"request outside a lone exchange", toHeader(true, 7, 3), false, false, false},
        {"end while delivering", toHeader(true, 7, 5), true, true, false},
        {"monitored end", Header::addMonitor(toHeader(true, 7, 5), 1), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramedSocketPair pair(1 << 16);
        Outputs outputs;
        const auto waiting = [&] {
            char b;
            return ::recv(pair.fds[1], &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
        };
        {
            std::unique_ptr<LoneExchange> lone(c.lone ? new LoneExchange : nullptr);
            std::unique_ptr<DeliveryScope> scope(c.delivering ? new DeliveryScope : nullptr);
            outputs.Push(pair.client, c.header, toBinary("x", 1));
        }
        EXPECT_EQ(outputs.Size(), c.atOnce ? 0u : 1u);
        EXPECT_EQ(waiting(), c.atOnce);
        outputs.Send(-1, {});
        EXPECT_EQ(outputs.Size(), 0u);
        EXPECT_TRUE(waiting());
    }
}

// A thread's last writes can come from its own exit destructors (a log sink
// flushing as the thread or the process ends), after the writer's records of
// that thread are gone: they still go out whole.
TEST(NodeSocket, WritesFromAThreadsExitDestructorsGoOut) {
    FramedSocketPair pair(1 << 20);
    Outputs outputs;
    const auto send = [&](const std::string& text) {
        outputs.Push(pair.client, FramedSocketPair::kHeader, toBinary(text.data(), text.size()));
        outputs.Send(-1, nullptr);
    };
    struct AtThreadExit {
        std::function<void()> run;
        ~AtThreadExit() {
            if (run) run();
        }
    };
    std::thread t([&] {
        // Made before the thread's first write, so destroyed after what that
        // write made for the thread.
        thread_local AtThreadExit atExit;
        atExit.run = [&] { send("at exit"); };
        send("first");
    });
    t.join();
    std::vector<std::string> got;
    std::string error;
    for (int i = 0; i < 10000 && got.size() < 2; ++i) {
        bool working = false;
        pair.reader.ReadStep([&](char* d, std::size_t n, std::size_t) {
            got.emplace_back(d ? d : "", n);
            deallocateArrayChar(d);
        }, error, working);
    }
    EXPECT_EQ(got, (std::vector<std::string>{pair.head + "first", pair.head + "at exit"}));
    EXPECT_EQ(outputs.Size(), 0u);
}
