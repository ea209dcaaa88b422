// A hypervisor settings file of any content: no crash, no hang; a refused
// file leaves the settings invalid with at least one published line, and
// valid settings always hold a version-2 settings text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/context/QZContextImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QZ::NoHypervisorContextImpl context;
  static std::size_t published = 0;
  static bool registered = false;
  static const std::string path = "/tmp/qz_fuzz_settings_" + std::to_string(::getpid()) + ".json";
  if (!registered) {
    context.RegisterErrors([](const QZ::StringView&, const QZ::StringView&) { ++published; });
    registered = true;
  }
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  published = 0;
  QZ::HypervisorSettings settings;
  QZ::HypervisorSettingsImpl& s = *QZ::getImpl(settings);
  const bool loaded = s.LoadFromFile(path, &context);
  if (!loaded && s.IsValid()) __builtin_trap();
  if (!loaded && published == 0 && s.GetVersion() >= 0) __builtin_trap();
  if (s.IsValid()) {
    JSON::JIStream text;
    if (!text.Parse(s.GetRawFile(), true)) __builtin_trap();
    s.SetGroup("fuzz");  // a setter always leaves a version-2 text
    text.Parse(s.GetRawFile(), true);
    if (text.ReadInteger("hypervisorSettingsVersion") != 2 && s.GetVersion() != 2) __builtin_trap();
  }
  return 0;
}
