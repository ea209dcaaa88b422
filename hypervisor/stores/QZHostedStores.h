// The master copies of the stores a hypervisor hosts, as the hypervisor
// reaches them: a narrow interface over the store registry.
#pragma once

#include <memory>
#include <string>

namespace QZ {

class BinaryWriter;
class ContextImpl;

// Compute thread "Hypervisor".
class HostedStores {
 public:
  // The store registry; its masters let peers save and load files only
  // inside storeDirectory (none when empty).
  static std::unique_ptr<HostedStores> Create(const std::string& storeDirectory = std::string());
  virtual ~HostedStores() = default;
  // Creates the master store of that name; false when one exists already.
  virtual bool AddStore(ContextImpl& context, const std::string& name) = 0;
  // Appends to writer the current value of key (a declared key name, else a
  // decimal key number) of the store; false when there is none.
  virtual bool Get(const std::string& store, const std::string& key, BinaryWriter& writer) = 0;
};

}  // namespace QZ
