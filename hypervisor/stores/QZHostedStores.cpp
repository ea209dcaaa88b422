#include "hypervisor/stores/QZHostedStores.h"

#include "hypervisor/monitoring/QZRecorder.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/registry/QZStoreHypervisor.h"

namespace QZ {
namespace {

// The hypervisor's view of the store layer's registry.
class RegisteredStores final : public HostedStores {
 public:
  explicit RegisteredStores(const std::string& directory) : registry_(directory) {}
  bool AddStore(ContextImpl& context, const std::string& name) override { return registry_.AddStore(context, name); }
  bool Get(const std::string& store, const std::string& key, BinaryWriter& writer) override {
    return registry_.Get(store, key, writer);
  }

 private:
  StoreHypervisor registry_;
};

}  // namespace

std::unique_ptr<HostedStores> HostedStores::Create(const std::string& storeDirectory) {
  // The hosted masters hide their address while the recorder runs.
  StoreNodeMaster::SetRecordingCheck(&Recorder::IsActive);
  return std::make_unique<RegisteredStores>(storeDirectory);
}

}  // namespace QZ
