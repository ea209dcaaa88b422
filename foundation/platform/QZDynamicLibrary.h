// Shared libraries loaded at run time, found by a short name along PATH, and
// the list of directories behind that search.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/binary/QZStringView.h"

class ZULUnicodeString;

namespace QZ {

// Static loader operations; no state of their own, any thread.
class LibServices {
 public:
  // The platform's file name for a short library name: "lib" + name + ".so"
  // here ("lib" + name + ".dylib" on Darwin).
  static std::string LibraryFileName(const std::string& name);

  // Opens the library called `name`: the first existing "lib<name><suffix>"
  // along PATH, else the bare file name for the system loader's own search;
  // an empty name opens the running program.  `path` (when given) receives the
  // file opened or tried.  Lazy binding, local symbols.  Null on failure.
  static void* Load(const std::string& name, std::string* path);
  static int Close(void* handle);
  static void* GetSymbol(void* handle, const char* symbol);
  // The calling thread's last loader error; empty when there is none.
  static std::string GetLastError();
};

// Owning (or borrowing) handle on a loaded library.  Not copied.
class Library {
 public:
  Library(void* handle, bool owns) : handle_(handle), owns_(owns) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // Loads `name` (LibServices::Load); null when loading failed.
  static std::unique_ptr<Library> CreateLibrary(const std::string& name, bool owns);
  static std::unique_ptr<Library> CreateLibrary(const char* name, bool owns);
  // The same; `error` is cleared on success and receives the loader's message
  // on failure, `path` receives the file opened or tried.
  static std::unique_ptr<Library> CreateLibrary(const std::string& name, std::string& error, std::string& path,
                                                bool owns);

  void* GetSymbolPtr(const char* symbol) const;
  void* Handle() const { return handle_; }

 private:
  void* handle_;
  bool owns_;
};

// A list of directories in one text, split at a separator (':' by default).
// Empty entries are skipped; entries keep any blanks they contain.
class Paths {
 public:
  explicit Paths(std::string list, char separator = ':') : list_(std::move(list)), separator_(separator) {}
  explicit Paths(const char* list, char separator = ':') : Paths(std::string(list ? list : ""), separator) {}
  explicit Paths(const ZULUnicodeString& list, char separator = ':');

  // Walks the non-empty entries; points into the Paths it came from.
  class Iterator {
   public:
    static constexpr std::size_t kAtEnd = std::numeric_limits<std::size_t>::max();
    Iterator(StringView list, std::size_t next, char separator);

    StringView operator*() const { return entry_; }
    Iterator& operator++();
    bool operator!=(const Iterator& other) const { return next_ != other.next_; }
    bool operator==(const Iterator& other) const { return next_ == other.next_; }

   private:
    StringView entry_;
    StringView list_;
    std::size_t next_;  // where the next search starts; kAtEnd at the end
    char separator_;
  };

  Iterator begin() const;
  Iterator end() const;

  // The first existing file `file` under the entries of `list` (split at ':'),
  // backslashes turned into forward slashes; empty when there is none.
  static std::string SearchFile(const std::string& list, const std::string& file);

 private:
  std::string list_;
  char separator_;
};

}  // namespace QZ
