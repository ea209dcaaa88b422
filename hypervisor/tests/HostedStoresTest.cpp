// The hypervisor hosts master stores through the store registry.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "foundation/binary/QZBinaryWriter.h"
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
