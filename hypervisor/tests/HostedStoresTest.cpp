// The hypervisor hosts master stores through the store registry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "hypervisor/tests/GraphFixture.h"
#include "runtime/channels/QZChannel.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/context/QZContextImpl.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNode.h"

namespace {

std::map<std::string, QZ::StoreImpl*> gMasters;  // by name, as the starter made them

// Stands in for the master node.
class StandInMaster : public QZ::StoreNode {
 public:
  QZ::SharedMemoryPool* GetSharedMemoryPool() const override { return nullptr; }
  void Finalize() override {}
  HRESULT Reset() override { return S_OK; }
  HRESULT Save(const std::string&) override { return E_NOTIMPL; }
  HRESULT Load(const std::string&) override { return E_NOTIMPL; }
};

bool startMaster(QZ::StoreImpl& store, QZ::ContextImpl&, const QZ::StoreSettings&) {
  gMasters[store.GetName()] = &store;
  return store.AttachNode(new StandInMaster(), nullptr);
}

std::string read(QZ::HypervisorInterpreter& h, const char* store, const char* key) {
  QZ::BinaryWriter writer;
  return h.ReadHostedStore(store, key, writer) ? writer.CreateStdString() : "<none>";
}

}  // namespace

TEST(HostedStores, TheInterpreterHostsOneMasterPerStoreNameAndReadsIt) {
  QZ::StoreImpl::RegisterNodeStarter(startMaster);
  QZ::NoHypervisorContextImpl context;
  QZTest::TempFolder folder;
  QZ::HypervisorSettings settings;
  ASSERT_TRUE(QZ::getImpl(settings)->LoadFromFile(
      folder.Write("s.json", "{\"hypervisorSettingsVersion\":2,\"network\":{\"onlyLocalConnection\":true}}"),
      &context));
  auto hypervisor = std::make_unique<QZ::HypervisorImpl>(context, QZ::getImpl(settings));
  QZ::HypervisorInterpreter& h = *hypervisor->GetInterpreter();

  EXPECT_EQ(read(h, "stock", "1"), "<none>");  // nothing hosted yet
  h.InitializeStore("stock");
  QZ::StoreImpl* stock = gMasters.at("stock");
  h.InitializeStore("stock");  // a second node of the store makes no second master
  EXPECT_EQ(gMasters.at("stock"), stock);

  const char bytes[] = "value";
  char* data = QZ::allocateArrayChar(5);
  std::memcpy(data, bytes, 5);
  QZ::Binary value(data, 5, QZ::deallocateArrayChar);
  ASSERT_EQ(stock->Put(12, &value), S_OK);
  EXPECT_EQ(read(h, "stock", "12"), "value");
  EXPECT_EQ(read(h, "stock", "letters"), "<none>");
  EXPECT_EQ(read(h, "other", "12"), "<none>");
  hypervisor.reset();  // the interpreter's end stops its masters
}

namespace {

class HostedStoreGetTest : public ::testing::Test, public QZTest::GraphFixture {
 protected:
  // The messages that reach to after from asks text (request id 7).
  std::vector<std::pair<std::uint64_t, std::string>> Ask(const QZ::Client& from, const std::string& text,
                                                          const QZ::Client& to) {
    DropSent();
    {
      QZ::Channel request(new QZ::ChannelImpl(from, QZ::toHeader(false, 7, 3), &Engine(), nullptr));
      Interpreter().OnText(0, from, QZ::StringView(text), request);
    }
    return SentWithHeaders(to);
  }
  static std::vector<std::string> Values(const std::vector<std::pair<std::uint64_t, std::string>>& sent) {
    std::vector<std::string> values;
    for (const auto& [header, text] : sent)
      if (QZ::Header::isBinary(header) && QZ::Header::type(header) == 4) values.push_back(text);
    return values;
  }
};

// "storeGet": a value held here is answered at once; otherwise the request
// goes to the linked hypervisors and the first value found is relayed; a
// linked hypervisor's request that finds nothing is neither answered nor
// passed on.
TEST_F(HostedStoreGetTest, AValueIsReadHereOrOnTheFirstLinkedHypervisorThatHoldsIt) {
  QZ::StoreImpl::RegisterNodeStarter(startMaster);
  QZ::HypervisorInterpreter& h = Make();
  h.InitializeStore("stock");
  const char bytes[] = "seven";
  char* data = QZ::allocateArrayChar(5);
  std::memcpy(data, bytes, 5);
  QZ::Binary value(data, 5, QZ::deallocateArrayChar);
  ASSERT_EQ(gMasters.at("stock")->Put(12, &value), S_OK);

  const QZ::Client monitor = MakeClient(40, false);
  EXPECT_EQ(Values(Ask(monitor, R"({"_":"storeGet","store":"stock","key":"12"})", monitor)),
            std::vector<std::string>{"seven"});

  int index = 0;
  const QZ::Client link = MakeLink(index);

  // Found nowhere here: asked of the linked hypervisor, whose first value is relayed.
  const auto forwarded = Ask(monitor, R"({"_":"storeGet","store":"remote","key":"k"})", link);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_NE(forwarded[0].second.find(R"("store":"remote")"), std::string::npos) << forwarded[0].second;
  const int requestId = QZ::Header::id(forwarded[0].first);
  Engine().PushInput(link, QZ::toHeader(true, requestId, 4), QZ::toBinary("first", 5, true), nullptr, nullptr);
  Engine().PushInput(link, QZ::toHeader(true, requestId, 4), QZ::toBinary("second", 6, true), nullptr, nullptr);
  Engine().PushInput(link, QZ::toHeader(true, requestId, 5), QZ::Binary(), nullptr, nullptr);
  for (int i = 0; i < 10 && Engine().Callback(h).treated; ++i) {
  }
  EXPECT_EQ(Values(SentWithHeaders(monitor)), std::vector<std::string>{"first"});

  // The linked hypervisor's own request: nothing found, nothing sent anywhere.
  for (const auto& [header, text] : Ask(link, R"({"_":"storeGet","store":"remote","key":"k","distantId":1})", link)) {
    EXPECT_EQ(QZ::Header::type(header), 5) << text;  // only the end of the request
    EXPECT_TRUE(text.empty()) << text;
  }
  EXPECT_EQ(Values(Ask(link, R"({"_":"storeGet","store":"stock","key":"12","distantId":1})", link)),
            std::vector<std::string>{"seven"});
  // A key that is neither a declared name nor a number finds nothing here.
  const auto asked = Ask(monitor, R"({"_":"storeGet","store":"stock","key":"letters"})", link);
  ASSERT_EQ(asked.size(), 1u);
  // The linked hypervisor finds nothing either: its request ends without a value.
  Engine().PushInput(link, QZ::toHeader(true, QZ::Header::id(asked[0].first), 5), QZ::Binary(), nullptr, nullptr);
  for (int i = 0; i < 10 && Engine().Callback(h).treated; ++i) {
  }
  EXPECT_TRUE(Values(SentWithHeaders(monitor)).empty());
}

}  // namespace
