/*
 * Opens shared libraries by short name and walks separator-delimited directory lists. Load builds
 * the platform file name, takes the first PATH directory that contains it and otherwise leaves the
 * search to dlopen. A Library wraps the resulting handle and closes it on destruction only when it
 * owns it. Load and SearchFile share the Paths iterator, which skips empty entries.
 */
#include "foundation/platform/QZDynamicLibrary.h"

#include <dlfcn.h>

#include "foundation/platform/QZPlatform.h"
#include "zulsys/ZULUnicodeString.h"

namespace QZ {
namespace {

#if defined(__APPLE__)
constexpr const char* kLibrarySuffix = ".dylib";
#else
constexpr const char* kLibrarySuffix = ".so";
#endif

}  // namespace

std::string LibServices::LibraryFileName(const std::string& name) { return "lib" + name + kLibrarySuffix; }

void* LibServices::Load(const std::string& name, std::string* path) {
  // An empty name opens the running program itself and leaves path untouched.
  if (name.empty()) return ::dlopen(nullptr, RTLD_LAZY | RTLD_LOCAL);
  const std::string file = LibraryFileName(name);
  std::string chosen;
  Paths paths(getEnvAsString("PATH"));
  for (StringView dir : paths) {
    std::string candidate = dir.ToString();
    candidate += '/';
    candidate += file;
    if (fileExist(candidate.c_str())) {
      chosen = std::move(candidate);
      break;
    }
  }
  // A bare file name without a slash makes dlopen use the system's own library search.
  if (chosen.empty()) chosen = file;
  // Set before the load, so a caller also learns which file was tried when it fails.
  if (path) *path = chosen;
  return ::dlopen(chosen.c_str(), RTLD_LAZY | RTLD_LOCAL);
}

int LibServices::Close(void* handle) { return handle ? ::dlclose(handle) : 0; }

void* LibServices::GetSymbol(void* handle, const char* symbol) {
  // On Linux a null handle equals RTLD_DEFAULT, and dlsym would search the global scope instead of
  // failing.
  if (!handle || !symbol) return nullptr;
  return ::dlsym(handle, symbol);
}

std::string LibServices::GetLastError() {
  // dlerror clears its message when read, so a second call in a row returns an empty string.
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
  // A null name becomes the empty one and so opens the running program.
  return CreateLibrary(std::string(name ? name : ""), owns);
}

std::unique_ptr<Library> Library::CreateLibrary(const std::string& name, std::string& error, std::string& path,
                                                bool owns) {
  void* h = LibServices::Load(name, &path);
  if (!h) {
    // Read right after the failure, before another dl call can replace the message.
    error = LibServices::GetLastError();
    return nullptr;
  }
  error.clear();
  return std::make_unique<Library>(h, owns);
}

void* Library::GetSymbolPtr(const char* symbol) const { return LibServices::GetSymbol(handle_, symbol); }

Paths::Paths(const ZULUnicodeString& list, char separator) : list_(list.CastToCharPtr()), separator_(separator) {}

Paths::Iterator::Iterator(StringView list, std::size_t next, char separator)
    : list_(list), next_(next), separator_(separator) {
  // Advances to the first entry at once, so begin() on a list without entries is already at
  // kAtEnd.
  if (next_ != kAtEnd) ++*this;
}

// With ':' as separator, ":/a::/b" yields "/a" (next_ 4), then "/b" (next_ 8), then the end. next_
// can pass the size of 7, which is why the end test uses >=.
Paths::Iterator& Paths::Iterator::operator++() {
  std::size_t p = next_;
  const char* text = list_.Data();
  const std::size_t size = list_.Size();
  if (p == kAtEnd || p >= size) {
    entry_ = {};
    next_ = kAtEnd;
    return *this;
  }
  while (p < size && text[p] == separator_) ++p;
  if (p >= size) {
    entry_ = {};
    next_ = kAtEnd;
    return *this;
  }
  std::size_t q = p;
  while (q < size && text[q] != separator_) ++q;
  entry_ = StringView(text + p, q - p);
  next_ = q + 1;
  return *this;
}

Paths::Iterator Paths::begin() const { return Iterator(StringView(list_), 0, separator_); }
Paths::Iterator Paths::end() const { return Iterator(StringView(list_), Iterator::kAtEnd, separator_); }

std::string Paths::SearchFile(const std::string& list, const std::string& file) {
  Paths paths(list);
  for (StringView dir : paths) {
    std::string candidate = dir.ToString();
    candidate += '/';
    candidate += file;
    // Backslashes in both the directory and the file name become slashes before the test, so the
    // returned path has them too.
    for (char& c : candidate)
      if (c == '\\') c = '/';
    if (fileExist(candidate.c_str())) return candidate;
  }
  return std::string();
}

}  // namespace QZ
