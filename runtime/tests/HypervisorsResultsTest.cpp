// The receivers of a node's questions to its hypervisor: the "answer" value,
// the pool address, answers that are not JSON, and the signal at the end.
#include <gtest/gtest.h>

#include "foundation/binary/QZStringView.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/node/QZHypervisorsResults.h"

namespace QZ {
namespace {

TEST(HypervisorsResultsTest, AnswerValueAndSignal) {
  struct Case {
    std::vector<const char*> answers;
    int value;
  };
  const Case cases[] = {
      {{}, 0},
      {{R"({"_":"nbHypervisors!","answer":3})"}, 3},
      {{R"({"answer":1})", R"({"_":"x"})"}, 0},  // the last answer counts; a missing key reads 0
      {{R"({"answer":1})", "not json"}, 0},
  };
  for (const Case& c : cases) {
    auto data = std::make_shared<SignalerData>();
    auto* r = new HypervisorsResults(nullptr, data);
    r->AddRef();  // the caller's hold
    Channel channel(nullptr);
    for (const char* a : c.answers) EXPECT_EQ(r->OnText(StringView(a), channel), 0);
    EXPECT_FALSE(data->TimedWait(0));
    r->Release();  // never sent: destroyed at once
    EXPECT_TRUE(data->TimedWait(0));
    EXPECT_EQ(data->GetValue(), c.value);
  }
}

TEST(HypervisorsResultsTest, PoolUrlGoesToTheSharedBoxOnlyForJsonAnswers) {
  auto data = std::make_shared<SignalerData>();
  auto box = std::make_shared<PoolUrlBox>();
  auto* r = new HypervisorsResultsWithURL(nullptr, data, box);
  r->AddRef();
  Channel channel(nullptr);
  r->OnText(StringView("garbage"), channel);
  EXPECT_FALSE(box->set);
  r->OnText(StringView(R"({"answer":1,"url":"tcp://10.0.0.1:7000"})"), channel);
  r->Release();
  EXPECT_TRUE(data->TimedWait(0));
  EXPECT_EQ(data->GetValue(), 1);
  EXPECT_TRUE(box->set);
  EXPECT_EQ(box->url, "tcp://10.0.0.1:7000");
}

}  // namespace
}  // namespace QZ
