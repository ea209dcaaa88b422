// Test helper: the query functions of the QZEvents library loaded in this
// process, reached through its own handle.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "foundation/platform/QZDynamicLibrary.h"

namespace QZ::testing {

// Puts the build's lib folder first on PATH, where the loader looks for the
// event-provider libraries.
inline void putBuildLibsOnPath() {
  const char* old = std::getenv("PATH");
  std::string path = std::string(QZ_BINARY_DIR) + "/lib";
  if (old && *old) path += std::string(":") + old;
  ::setenv("PATH", path.c_str(), 1);
}

class EventsLibrary {
 public:
  explicit EventsLibrary(const char* name = "QZEvents") {
    handle_ = LibServices::Load(name, &path_);
    if (!handle_) return;
    setRecording_ = reinterpret_cast<int (*)(int)>(LibServices::GetSymbol(handle_, "qzEventsSetRecording"));
    reset_ = reinterpret_cast<void (*)()>(LibServices::GetSymbol(handle_, "qzEventsReset"));
    count_ = reinterpret_cast<long long (*)(int)>(LibServices::GetSymbol(handle_, "qzEventsCallCount"));
    threadCount_ =
        reinterpret_cast<unsigned long long (*)(int)>(LibServices::GetSymbol(handle_, "qzEventsThreadCallCount"));
    last_ = reinterpret_cast<long long (*)(int, int, char*, unsigned long long)>(
        LibServices::GetSymbol(handle_, "qzEventsLastCall"));
  }
  ~EventsLibrary() {
    if (handle_) LibServices::Close(handle_);
  }
  EventsLibrary(const EventsLibrary&) = delete;
  EventsLibrary& operator=(const EventsLibrary&) = delete;

  bool Loaded() const { return handle_ && setRecording_ && reset_ && count_ && threadCount_ && last_; }
  const std::string& Path() const { return path_; }
  void Record(bool on) { setRecording_(on ? 1 : 0); }
  void Reset() { reset_(); }
  long long Count(int slot) { return count_(slot); }
  unsigned long long ThreadCount(int slot) { return threadCount_(slot); }
  // Value `field` of the last recorded call of `slot`; "<none>" when absent.
  std::string Last(int slot, int field) {
    const long long n = last_(slot, field, nullptr, 0);
    if (n < 0) return "<none>";
    std::string s(static_cast<std::size_t>(n), '\0');
    last_(slot, field, s.data(), s.size());
    return s;
  }

  // Whether the library file is loaded in the process at all.
  static bool IsLoaded(const std::string& file) {
    void* h = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
  }

 private:
  void* handle_ = nullptr;
  std::string path_;
  int (*setRecording_)(int) = nullptr;
  void (*reset_)() = nullptr;
  long long (*count_)(int) = nullptr;
  unsigned long long (*threadCount_)(int) = nullptr;
  long long (*last_)(int, int, char*, unsigned long long) = nullptr;
};

}  // namespace QZ::testing
