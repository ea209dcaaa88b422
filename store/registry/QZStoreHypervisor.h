// The master stores a hypervisor hosts, by store name: made the first time
// the hypervisor needs one, kept as long as the registry.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "store/engine/QZStoreSettings.h"

namespace QZ {

class BinaryWriter;
class ContextImpl;
class Store;

// Hypervisor compute thread only: no lock.  The masters run their own node
// threads; Get reads one under its store lock.
class StoreHypervisor {
public:
    // directory: where the masters let peers save and load files (empty:
    // they may not).
    explicit StoreHypervisor(std::string directory = std::string());
    // Stops and releases every master, in name order.
    ~StoreHypervisor();
    StoreHypervisor(const StoreHypervisor&) = delete;
    StoreHypervisor& operator=(const StoreHypervisor&) = delete;

    // Makes the master "qz.store." + name; false when the name is registered
    // (also when its master could not be made: the name is not retried).
    bool AddStore(ContextImpl& context, const std::string& name);
    // Appends the present value of keyText (a named key, else a decimal int
    // key) of that store; false when there is none.
    bool Get(const std::string& storeName, const std::string& keyText, BinaryWriter& writer);
    bool Has(const std::string& storeName) const { return stores_.count(storeName) != 0; }

private:
    std::string directory_;
    std::map<std::string, std::unique_ptr<Store>> stores_;  // null when the master could not be made
};

}  // namespace QZ
