/*
 * Runs a set of named probe functions inside a node and reports their values to the hypervisor.
 * Probes come from shared libraries listed in a settings file or are injected directly as function
 * pointers; both kinds end up in one list, which each update walks to build a single message.
 */
#include "hypervisorcli/QZControllerProbes.h"

#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZDynamicLibrary.h"
#include "runtime/node/QZNodeImpl.h"

namespace QZ {

ControllerProbes::ControllerProbes(NodeImpl& impl) : Node(impl) {}

ControllerProbes::~ControllerProbes() {
  // Probes may point into code of the loaded libraries, so the pointers are dropped before the
  // libraries are released.
  probes_.clear();
  libraries_.clear();
}

void ControllerProbes::LoadSettings(const std::string& path) {
  JSON::JIStream settings;
  // An unreadable settings file adds no probes and publishes no error.
  if (!settings.ParseFile(path.c_str(), true)) return;
  for (const JSON::JIStream& probe : settings.ReadObjects("probes"))
    Load(probe.ReadStringView("name").ToString(), probe.ReadStringView("library").ToString(),
         probe.ReadStringView("function").ToString());
}

void ControllerProbes::Load(const std::string& name, const std::string& library, const std::string& function) {
  std::unique_ptr<Library> loaded = Library::CreateLibrary(library, true);
  if (!loaded) {
    // A library is named, not given by its file: "name" is libname.so
    // along PATH (then the system's search).
    const bool path = library.find('/') != std::string::npos;
    getImpl(*this)->PublishError(
        "can't load " + library +
        (path ? std::string(": a library is given by its name, not a path (\"name\" loads libname.so found along "
                            "PATH)")
              : " (lib" + library + ".so could not be loaded from PATH or the system's library path)"));
    return;
  }
  auto probe = reinterpret_cast<Probe>(loaded->GetSymbolPtr(function.c_str()));
  if (!probe) {
    getImpl(*this)->PublishError("can't find " + function + " in " + library);
    return;  // the library closes with its handle
  }
  // Keeps the library open for as long as its probe can be called.
  libraries_.push_back(std::move(loaded));
  probes_.emplace_back(name, probe);
}

void ControllerProbes::InjectProbe(const std::string& name, Probe probe) {
  if (probe) probes_.emplace_back(name, probe);
}

void ControllerProbes::Update() {
  JSON::JOStream message;
  message.Add("_", "probes");
  // A probe that returns false is left out of this message but is called again next time. With no
  // values, the message is still sent.
  for (const auto& [name, probe] : probes_) {
    std::string value;
    if (probe(value)) message.AddRawObject(StringView(name), StringView(value));
  }
  getImpl(*this)->SendToHypervisor(message.ToMessage());
}

}  // namespace QZ
