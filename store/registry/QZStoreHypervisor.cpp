/*
 * Keeps the master stores by name and reads single values from them. A name must go through
 * AddStore before Get can find it; an unknown name and one whose master could not be made both
 * read as false.
 */
#include "store/registry/QZStoreHypervisor.h"

#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"

namespace QZ {

StoreHypervisor::StoreHypervisor(std::string directory) : directory_(std::move(directory)) {}

StoreHypervisor::~StoreHypervisor() {
    // A map destroys its values in no promised order: go by name.
    for (auto& [name, store] : stores_) store.reset();
}

bool StoreHypervisor::AddStore(ContextImpl& context, const std::string& name) {
    if (stores_.count(name)) return false;
    StoreSettings settings = StoreSettings::UseReplication();
    settings.directory = directory_;
    StoreImpl* master = StoreImpl::Create(context, name, true, settings);
    // A failed Create still files the name, with a null store, and the call returns true.
    stores_.emplace(name, master ? std::make_unique<Store>(*master) : nullptr);
    return true;
}

bool StoreHypervisor::Get(const std::string& storeName, const std::string& keyText, BinaryWriter& writer) {
    auto it = stores_.find(storeName);
    if (it == stores_.end() || !it->second) return false;
    StoreImpl* impl = getImpl(*it->second);
    return impl && impl->Get(keyText, writer);
}

}  // namespace QZ
