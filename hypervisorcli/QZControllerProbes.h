// The probes node "qz.local.probes": loads metric functions (probes) from
// shared libraries and sends their values to its hypervisor, one "probes"
// message per Update.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/node/QZNode.h"

namespace QZ {

class Library;
class NodeImpl;

class ControllerProbes : public Node {
 public:
  static constexpr const char* kName = "qz.local.probes";
  // Writes one JSON value into the text; false when it has none.
  using Probe = bool (*)(std::string& value);

  // A node on impl (taken), without probes.
  explicit ControllerProbes(NodeImpl& impl);
  // Releases the probes, then closes their libraries.
  ~ControllerProbes() override;
  ControllerProbes(const ControllerProbes&) = delete;
  ControllerProbes& operator=(const ControllerProbes&) = delete;

  // Loads every probe of the file's array "probes" ({"name", "library",
  // "function"}), in order; an unreadable or invalid file loads nothing.
  void LoadSettings(const std::string& path);
  // Loads one probe; a library that does not load or lacks the function is
  // published and loads nothing.
  void Load(const std::string& name, const std::string& library, const std::string& function);
  // Appends a probe that the program supplies itself.
  void InjectProbe(const std::string& name, Probe probe);
  // Sends {"_":"probes", name: value, ...} to the hypervisor without waiting,
  // with the values of the probes that gave one.
  void Update();

 private:
  // Loaded and used on the thread that runs the command; fixed once loaded.
  std::vector<std::unique_ptr<Library>> libraries_;
  std::vector<std::pair<std::string, Probe>> probes_;
};

}  // namespace QZ
