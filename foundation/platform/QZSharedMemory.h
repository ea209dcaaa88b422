// POSIX named shared-memory objects: create, open, map and remove by name.
#pragma once

#include <cstddef>
#include <string>

namespace QZ {

enum class SharedMemoryStatus {
  Ok,
  Exists,       // the name is taken (exclusive creation)
  OutOfMemory,  // the system cannot back a mapping of that size
  Failed,       // any other system error
};

// Creates the object name exclusively (mode 0600), sizes it to size bytes and
// maps it shared, readable and writable.  Returns the mapping or null.
void* sharedMemoryCreate(const std::string& name, std::size_t size, SharedMemoryStatus& status);
// Opens and maps the existing object name; size receives its size.
void* sharedMemoryOpen(const std::string& name, std::size_t& size);
void sharedMemoryUnmap(void* base, std::size_t size);
// Removes the name; existing mappings stay valid.
bool sharedMemoryUnlink(const std::string& name);

}  // namespace QZ
