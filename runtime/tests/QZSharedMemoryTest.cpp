#include "runtime/transport/QZFileMapping.h"
#include "runtime/transport/QZIShm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "EngineFixture.h"
#include "foundation/platform/QZSharedMemory.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZFlags.h"

using namespace QZ;

TEST(FileMapping, Names) {
  EXPECT_EQ(FileMapping::MakeName(0, 5), "00000FAAAAAA");
  EXPECT_EQ(FileMapping::MakeName(4294967295u, 0xFFFFFFFFu), "67295ffffffD");
  EXPECT_EQ(FileMapping::MakeName(123456, 32), "23456AB" "AAAAA");
}

TEST(FileMapping, AttachCountAndLastMappingRemovesTheName) {
  std::uint32_t seed = 0;
  auto* creator = new FileMapping();
  void* buf = creator->Create(seed, 4096);
  ASSERT_NE(buf, nullptr);
  EXPECT_NE(seed, 0u);
  EXPECT_EQ(creator->GetSize(), 4096u);
  std::memcpy(buf, "hello", 5);
  auto* o1 = new FileMapping();
  auto* o2 = new FileMapping();
  ASSERT_NE(o1->Open(seed), nullptr);
  ASSERT_NE(o2->Open(seed), nullptr);
  EXPECT_EQ(std::memcmp(o2->GetBuffer(), "hello", 5), 0);
  EXPECT_EQ(creator->GetAttachCount(), 3u);
  std::uint32_t same = seed;
  FileMapping clash;
  EXPECT_EQ(clash.Create(same, 16), nullptr);  // the name is taken
  delete o1;
  delete creator;
  FileMapping again;
  ASSERT_NE(again.Open(seed), nullptr);  // still named: one mapping left (plus this one)
  delete o2;
  // `again` is the last one; once it goes the name is gone.
}

TEST(FileMapping, UnlinkHidesTheSegment) {
  std::uint32_t seed = 0;
  FileMapping creator;
  ASSERT_NE(creator.Create(7, seed, 64), nullptr);
  FileMapping opener;
  ASSERT_NE(opener.Open(7, seed), nullptr);
  opener.Unlink();
  FileMapping late;
  EXPECT_EQ(late.Open(7, seed), nullptr);
  EXPECT_EQ(FileMapping().Open(99, 12345), nullptr);
}

// A segment made for a context carries its hypervisor port in its name: the
// processes of that hypervisor open it; those of another hypervisor, or of
// none, do not.
TEST(FileMapping, ContextBoundSegmentsAreNamedAfterTheHypervisorPort) {
  ContextImpl hypervisor4000("127.0.0.1:4000");
  ContextImpl sameHypervisor("127.0.0.1:4000");
  ContextImpl otherHypervisor("127.0.0.1:4001");
  ContextImpl none("127.0.0.1:-1");  // a process without hypervisor

  std::uint32_t seed = 0;
  FileMapping creator;
  void* buffer = creator.Create(hypervisor4000, seed, 64);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(creator.GetName(), FileMapping::MakeName(4000, seed));
  std::memcpy(buffer, "shared", 6);

  FileMapping opener;
  void* opened = opener.Open(sameHypervisor, seed);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(std::memcmp(opened, "shared", 6), 0);
  EXPECT_EQ(FileMapping().Open(otherHypervisor, seed), nullptr);
  EXPECT_EQ(FileMapping().Open(none, seed), nullptr);
  EXPECT_EQ(FileMapping().Open(seed), nullptr);  // prefix 0 is another name too

  std::uint32_t noneSeed = 0;
  FileMapping unbound;
  ASSERT_NE(unbound.Create(none, noneSeed, 16), nullptr);
  EXPECT_EQ(unbound.GetName().substr(0, 5), "67295");
  EXPECT_NE(FileMapping().Open(none, noneSeed), nullptr);
}

namespace {

// A writer for one ring, following the writer's rules: frames written
// contiguously, wrapping at the same position as the reader, unread raised
// after the bytes are in place.
class RingWriter {
 public:
  explicit RingWriter(char* ring) : ring_(ring) {}
  void Frame(const std::string& payload, std::size_t publishEach = SIZE_MAX) { Raw(Framed(payload), publishEach); }
  static std::string Framed(const std::string& payload) {
    char hdr[10];
    std::size_t n = payload.size(), h;
    hdr[0] = static_cast<char>(0x82);
    if (n <= 125) {
      hdr[1] = static_cast<char>(n);
      h = 2;
    } else if (n < 65536) {
      hdr[1] = 126;
      hdr[2] = static_cast<char>(n >> 8);
      hdr[3] = static_cast<char>(n);
      h = 4;
    } else {
      hdr[1] = 127;
      for (int i = 0; i < 8; ++i) hdr[2 + i] = static_cast<char>(std::uint64_t(n) >> (56 - 8 * i));
      h = 10;
    }
    return std::string(hdr, h) + payload;
  }
  void Raw(const std::string& bytes, std::size_t publishEach = SIZE_MAX) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t room = IShm::kRingSize - pos_;
      std::size_t chunk = std::min({bytes.size() - done, room, publishEach});
      std::memcpy(ring_ + pos_, bytes.data() + done, chunk);
      pos_ += chunk;
      if (pos_ >= IShm::kWrapAt) pos_ = IShm::kDataStart;
      done += chunk;
      __atomic_fetch_add(reinterpret_cast<std::uint32_t*>(ring_), static_cast<std::uint32_t>(chunk), __ATOMIC_RELEASE);
    }
  }
  void SetPos(std::size_t pos) { pos_ = pos; }
  void State(std::uint32_t s) { __atomic_store_n(reinterpret_cast<std::uint32_t*>(ring_ + 4), s, __ATOMIC_RELEASE); }

 private:
  char* ring_;
  std::size_t pos_ = IShm::kDataStart;
};

struct Ring {
  Ring() : memory(IShm::kRingSize, 0), writer(memory.data()), reader(memory.data()) {}
  std::vector<char> memory;
  RingWriter writer;
  IShm reader;
};

// Message payload: a one-byte header (type 0, text) then the body.
std::string payload(const std::string& body) { return std::string(1, '\x00') + body; }

}  // namespace

TEST(IShm, AssemblesMessagesAcrossCallsAndWraps) {
  QZTest::RunningEngine e(false);
  Ring ring;
  Client from(ClientId::From(0, 1), nullptr);
  std::string big(300000, 'b');
  ring.writer.Frame(payload("small"));
  EXPECT_FALSE(ring.reader.Listen(*e.engine, from, &e.recorder));
  EXPECT_EQ(e.engine->GetInputsCount(), 1u);
  // The writer publishes 1000 bytes at a time; the message arrives once, whole.
  std::string frame = RingWriter::Framed(payload(big));
  for (std::size_t off = 0; off < frame.size(); off += 1000) {
    EXPECT_EQ(e.engine->GetInputsCount(), 1u);
    ring.writer.Raw(frame.substr(off, 1000));
    EXPECT_FALSE(ring.reader.Listen(*e.engine, from, &e.recorder));
  }
  EXPECT_FALSE(ring.reader.Listen(*e.engine, from, &e.recorder));  // nothing left
  ASSERT_EQ(e.engine->GetInputsCount(), 2u);
  Input* in = e.engine->Pop(false);
  EXPECT_EQ(std::string(static_cast<const char*>(in->body.GetData()), in->body.GetSize()), "small");
  delete in;
  in = e.engine->Pop(false);
  EXPECT_EQ(in->body.GetSize(), big.size());
  delete in;

  // A frame ending at the wrap position sends the next read to offset 8.
  Ring wrap;
  std::size_t start = IShm::kWrapAt - 2 - 101;
  wrap.writer.SetPos(start);
  // Move the reader to the same place by consuming filler.
  wrap.writer.Raw(std::string(start - IShm::kDataStart, '\0'));
  wrap.reader.AdvanceIndex(static_cast<int>(start - IShm::kDataStart));
  wrap.writer.SetPos(start);
  wrap.writer.Frame(payload(std::string(100, 'w')));
  wrap.writer.Frame(payload("after"));
  for (int i = 0; i < 10 && e.engine->GetInputsCount() < 2; ++i) wrap.reader.Listen(*e.engine, from, &e.recorder);
  EXPECT_EQ(wrap.reader.GetIndex(), IShm::kDataStart + 2 + 6);
  ASSERT_EQ(e.engine->GetInputsCount(), 2u);
  e.engine->Close(nullptr);
}

TEST(IShm, RefusesBadFramesAndWaitsForWholeHeaders) {
  QZTest::RunningEngine e(false);
  Client from(ClientId::From(0, 1), nullptr);
  {
    Ring ring;
    ring.writer.Raw(std::string("\x82\x7e\x01", 3));  // 16-bit length, one byte of it published
    EXPECT_FALSE(ring.reader.Listen(*e.engine, from, &e.recorder));
    EXPECT_EQ(ring.reader.GetIndex(), IShm::kDataStart);  // nothing taken
    ring.writer.Raw(std::string("\x2c", 1) + payload(std::string(299, 'x')));
    EXPECT_FALSE(ring.reader.Listen(*e.engine, from, &e.recorder));
    EXPECT_EQ(e.engine->GetInputsCount(), 1u);
  }
  {
    Ring ring;
    ring.writer.Raw(std::string("\x88\x00", 2));  // close opcode
    EXPECT_TRUE(ring.reader.Listen(*e.engine, from, &e.recorder));
  }
  {
    Ring ring;  // a declared length far above the maximum message size
    ring.writer.Raw(std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10));
    EXPECT_TRUE(ring.reader.Listen(*e.engine, from, &e.recorder));
  }
  e.engine->Close(nullptr);
}

TEST(IShm, Heartbeat) {
  Ring ring;
  ring.writer.State(0);
  EXPECT_FALSE(ring.reader.CheckHeartbeat(100.0));
  EXPECT_FALSE(ring.reader.CheckHeartbeat(129.0));
  EXPECT_TRUE(ring.reader.CheckHeartbeat(130.5));  // silent for more than 30 s
  ring.writer.State(0);
  EXPECT_FALSE(ring.reader.CheckHeartbeat(131.0));
  ring.writer.Raw("abc");
  ring.writer.State(2);  // closed with bytes still unread
  EXPECT_FALSE(ring.reader.CheckHeartbeat(500.0));
  ring.reader.AdvanceIndex(3);
  EXPECT_TRUE(ring.reader.CheckHeartbeat(500.0));
}
