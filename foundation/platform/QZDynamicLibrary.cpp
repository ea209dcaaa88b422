#include "foundation/platform/QZDynamicLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

namespace QZ {
namespace {

bool regularFileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

#if defined(__APPLE__)
constexpr const char* kLibrarySuffix = ".dylib";
#else
constexpr const char* kLibrarySuffix = ".so";
#endif

}  // namespace

std::string LibServices::LibraryFileName(const std::string& name) { return "lib" + name + kLibrarySuffix; }

void* LibServices::Load(const std::string& name, std::string* path) {
  if (name.empty()) return ::dlopen(nullptr, RTLD_LAZY | RTLD_LOCAL);
  const std::string file = LibraryFileName(name);
  const char* env = std::getenv("PATH");
  std::string chosen;
  Paths paths(env ? std::string(env) : std::string());
  for (std::string_view dir : paths) {
    std::string candidate(dir);
    candidate += '/';
    candidate += file;
    if (regularFileExists(candidate)) {
      chosen = std::move(candidate);
      break;
    }
  }
  if (chosen.empty()) chosen = file;
  if (path) *path = chosen;
  return ::dlopen(chosen.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

int LibServices::Close(void* handle) { return handle ? ::dlclose(handle) : 0; }

void* LibServices::GetSymbol(void* handle, const char* symbol) {
  if (!handle || !symbol) return nullptr;
  return ::dlsym(handle, symbol);
}

std::string LibServices::GetLastError() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string();
}

Library::~Library() {
  if (owns_ && handle_) LibServices::Close(handle_);
}

std::unique_ptr<Library> Library::CreateLibrary(const std::string& name, bool owns) {
  void* h = LibServices::Load(name, nullptr);
  if (!h) return nullptr;
  return std::make_unique<Library>(h, owns);
}

std::unique_ptr<Library> Library::CreateLibrary(const char* name, bool owns) {
  return CreateLibrary(std::string(name ? name : ""), owns);
}

std::unique_ptr<Library> Library::CreateLibrary(const std::string& name, std::string& error, std::string& path,
                                                bool owns) {
  void* h = LibServices::Load(name, &path);
  if (!h) {
    error = LibServices::GetLastError();
    return nullptr;
  }
  error.clear();
  return std::make_unique<Library>(h, owns);
}

void* Library::GetSymbolPtr(const char* symbol) const { return LibServices::GetSymbol(handle_, symbol); }

Paths::Iterator::Iterator(std::string_view list, std::size_t next, char separator)
    : list_(list), next_(next), separator_(separator) {
  if (next_ != kAtEnd) ++*this;
}

Paths::Iterator& Paths::Iterator::operator++() {
  std::size_t p = next_;
  if (p == kAtEnd || p >= list_.size()) {
    entry_ = {};
    next_ = kAtEnd;
    return *this;
  }
  while (p < list_.size() && list_[p] == separator_) ++p;
  if (p >= list_.size()) {
    entry_ = {};
    next_ = kAtEnd;
    return *this;
  }
  std::size_t q = list_.find(separator_, p);
  if (q == std::string_view::npos) q = list_.size();
  entry_ = list_.substr(p, q - p);
  next_ = q + 1;
  return *this;
}

Paths::Iterator Paths::begin() const { return Iterator(list_, 0, separator_); }
Paths::Iterator Paths::end() const { return Iterator(list_, Iterator::kAtEnd, separator_); }

std::string Paths::SearchFile(const std::string& list, const std::string& file) {
  Paths paths(list);
  for (std::string_view dir : paths) {
    std::string candidate(dir);
    candidate += '/';
    candidate += file;
    for (char& c : candidate)
      if (c == '\\') c = '/';
    if (regularFileExists(candidate)) return candidate;
  }
  return std::string();
}

}  // namespace QZ
