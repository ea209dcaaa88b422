// One read of a shared-memory ring takes many messages: everything the
// ring holds up to the reader's per-call budget, whole and in order, the
// rest at the next calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineFixture.h"
#include "foundation/header/QZHeader.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZIShm.h"
#include "runtime/transport/QZShm.h"

using namespace QZ;

namespace {

std::string bodyOf(Input* in) { return std::string(static_cast<const char*>(in->body.GetData()), in->body.GetSize()); }

}  // namespace

TEST(IShmDrain, OneCallTakesWhatTheRingHoldsUpToItsBudget) {
  // The size is that of the padded body, before the message header and the frame head are added.
  struct Case {
    std::size_t messages, size;
  };
  // Nothing reads while the ring is being filled, so each case has to fit in the ring as a whole,
  // or a Send would not return 1.
  for (const Case c : {Case{2000, 20}, Case{4000, 200}}) {
    SCOPED_TRACE(c.size);
    QZTest::RunningEngine e(false);
    std::vector<char> ring(IShm::kRingSize, 0);
    OShm writer(ring.data());
    IShm reader(ring.data());
    Client from(ClientId::From(0, 1), nullptr);
    for (std::size_t i = 0; i < c.messages; ++i) {
      std::string body = std::to_string(i);
      // The dots end the number: body 12 starts with "12.", which the check below cannot mistake
      // for 120.
      body.resize(c.size, '.');
      Output out(Client(), toHeader(false), toBinary(body.data(), body.size()), nullptr);
      ASSERT_EQ(writer.Send(out), 1);
    }
    EXPECT_FALSE(reader.Listen(*e.engine, from, &e.recorder));
    const std::size_t first = e.engine->GetInputsCount();
    const std::size_t payload = Header::size(toHeader(false)) + c.size;
    const std::size_t wire = frameSize(payload) + payload;
    // Rounds up, because a message begun within the budget is taken whole: a budget of 1000 with
    // 300 bytes on the wire gives 4 messages, not 3.
    const std::size_t budgetMessages = (IShm::kListenBudget + wire - 1) / wire;  // the last one passes the budget
    EXPECT_EQ(first, std::min(c.messages, budgetMessages));
    // The bound of 100 calls makes a stuck reader fail the test instead of hanging it.
    for (int i = 0; i < 100 && e.engine->GetInputsCount() < c.messages; ++i)
      EXPECT_FALSE(reader.Listen(*e.engine, from, &e.recorder));
    ASSERT_EQ(e.engine->GetInputsCount(), c.messages);
    for (std::size_t i = 0; i < c.messages; ++i) {
      Input* in = e.engine->Pop(false);
      ASSERT_NE(in, nullptr);
      EXPECT_EQ(bodyOf(in).substr(0, std::to_string(i).size() + 1), std::to_string(i) + ".");
      delete in;
    }
    e.engine->Close(nullptr);
  }
}
