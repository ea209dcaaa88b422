/*
 * Checks the registry that makes one master store per name and answers lookups given as text.
 * AddStore runs startMaster, which checks the settings it receives, records the store in gMasters
 * and attaches a StandInMaster. The test writes straight to the recorded stores and reads back
 * through the registry, so both routes must meet in the same store. When the registry goes out of
 * scope, the nodes leave their names in gFinalized.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/binary/QZBinaryWriter.h"
#include "runtime/context/QZContext.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"
#include "store/nodes/QZStoreNode.h"
#include "store/registry/QZStoreHypervisor.h"
#include "tests/fixtures/QZFreePort.h"

using namespace QZ;

namespace {

Binary text(const std::string& s) {
    // The buffer is passed on together with its matching deallocator, so it is not freed here. The
    // size is given explicitly and no terminating zero is stored.
    char* p = allocateArrayChar(s.size());
    std::memcpy(p, s.data(), s.size());
    return Binary(p, s.size(), deallocateArrayChar);
}

// Plain pointers that own nothing; the test uses them only while the registry is in scope.
std::map<std::string, StoreImpl*> gMasters;  // made by the starter, by name
std::vector<std::string> gFinalized;

// Stands in for the master node.
class StandInMaster : public StoreNode {
public:
    explicit StandInMaster(StoreImpl& store) : store_(store) {}
    SharedMemoryPool* GetSharedMemoryPool() const override { return nullptr; }
    // Takes the name from the store, which therefore has to be alive still when its node is
    // finalized.
    void Finalize() override { gFinalized.push_back(store_.GetName()); }
    HRESULT Reset() override { return S_OK; }
    HRESULT Save(const std::string& path) override { return store_.SaveInternal(path); }
    HRESULT Load(const std::string& path) override { return store_.LoadInternal(path); }

private:
    StoreImpl& store_;
};

// Runs inside AddStore. The checks are EXPECT and not ASSERT because an ASSERT returns without a
// value, which a function returning bool cannot do.
bool startMaster(StoreImpl& store, ContextImpl&, const StoreSettings& settings) {
    EXPECT_TRUE(store.IsMaster());
    EXPECT_TRUE(settings.replicate);
    EXPECT_EQ(settings.timeout, -1);
    EXPECT_EQ(store.GetStoreDirectory(), "/srv/stores");
    // Leaves before the store is recorded or given a node, so "broken" appears neither in gMasters
    // nor, later, in gFinalized.
    if (store.GetName() == "broken") return false;
    gMasters[store.GetName()] = &store;
    return store.AttachNode(new StandInMaster(store), nullptr);
}

std::string read(StoreHypervisor& registry, const char* store, const char* key, bool* found = nullptr) {
    BinaryWriter writer;
    const bool ok = registry.Get(store, key, writer);
    if (found) *found = ok;
    // The marker keeps a failed lookup apart from a value that is present but empty.
    return ok ? writer.CreateStdString() : "<none>";
}

}  // namespace

TEST(StoreRegistry, MakesOneMasterPerNameAndReadsItsPresentValues) {
    StoreImpl::RegisterNodeStarter(startMaster);
    Context context(QZTest::freeLoopbackPort());
    {
        StoreHypervisor registry("/srv/stores");
        EXPECT_TRUE(registry.AddStore(*getImpl(context), "stock"));
        StoreImpl* stock = gMasters.at("stock");
        EXPECT_FALSE(registry.AddStore(*getImpl(context), "stock"));  // the first master stays
        EXPECT_EQ(gMasters.at("stock"), stock);
        EXPECT_TRUE(registry.AddStore(*getImpl(context), "broken"));   // registered though it failed
        EXPECT_FALSE(registry.AddStore(*getImpl(context), "broken"));
        EXPECT_TRUE(registry.AddStore(*getImpl(context), "alpha"));

        Binary v12 = text("twelve"), vMinus = text("minus one"), vNamed = text("named"), vGone = text("gone");
        ASSERT_EQ(stock->Put(12, &v12), S_OK);
        ASSERT_EQ(stock->Put(-1, &vMinus), S_OK);
        // The name given here is what the registry is asked for later: "price" is not a number and
        // finds this key, while "letters" was never created and finds nothing.
        const Key named = stock->CreateKeys(1, "price")[0];
        ASSERT_EQ(stock->Put(named, &vNamed), S_OK);
        ASSERT_EQ(stock->Put(7, &vGone), S_OK);
        // At this level a null value is the delete.
        ASSERT_EQ(stock->Put(7, nullptr), S_OK);

        struct Case {
            const char* store;
            const char* key;
            const char* expected;
        } cases[] = {
            {"stock", "12", "twelve"},   {"stock", "12abc", "twelve"},  // text after the digits ignored
            {"stock", "-1", "minus one"}, {"stock", "price", "named"},
            {"stock", "7", "<none>"},    // deleted
            {"stock", "13", "<none>"},   {"stock", "letters", "<none>"},
            {"stock", "", "<none>"},     {"stock", "99999999999", "<none>"},  // not an int
            {"unknown", "12", "<none>"}, {"broken", "12", "<none>"},
        };
        for (const Case& c : cases) EXPECT_EQ(read(registry, c.store, c.key), c.expected) << c.store << "/" << c.key;
        // Emptied just before the scope closes, so the list holds only what the end of the
        // registry adds.
        gFinalized.clear();
    }
    // The stores were added as stock, broken, alpha, so this order cannot come from the order of
    // adding.
    EXPECT_EQ(gFinalized, (std::vector<std::string>{"alpha", "stock"}));  // stopped in name order
}
