/*
 * Wraps the POSIX calls so that callers deal only in bare names and mappings. Creating or opening
 * closes the descriptor before returning, since a mapping outlives it; the caller keeps the base
 * and size for the later unmap. Unmapping and removing the name are separate steps.
 */
#include "foundation/platform/QZSharedMemory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QZ {
namespace {

// Portable object names start with a slash; callers use the bare name.
std::string systemName(const std::string& name) { return "/" + name; }

}  // namespace

void* sharedMemoryCreate(const std::string& name, std::size_t size, SharedMemoryStatus& status) {
  int fd = ::shm_open(systemName(name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  if (fd < 0) {
    status = errno == EEXIST ? SharedMemoryStatus::Exists
             : (errno == ENOMEM || errno == ENOSPC) ? SharedMemoryStatus::OutOfMemory
                                                    : SharedMemoryStatus::Failed;
    return nullptr;
  }
  void* base = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0)
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  // The name was created by this call, so it is removed again; otherwise a retry would get Exists.
  if (base == MAP_FAILED) {
    ::shm_unlink(systemName(name).c_str());
    status = (err == ENOMEM || err == ENOSPC || err == EFBIG) ? SharedMemoryStatus::OutOfMemory
                                                               : SharedMemoryStatus::Failed;
    return nullptr;
  }
  status = SharedMemoryStatus::Ok;
  return base;
}

void* sharedMemoryOpen(const std::string& name, std::size_t& size) {
  int fd = ::shm_open(systemName(name).c_str(), O_RDWR, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* base = MAP_FAILED;
  // mmap refuses a length of zero, so an object not yet sized by its creator gives null and leaves
  // size untouched.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    size = static_cast<std::size_t>(st.st_size);
    base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  return base == MAP_FAILED ? nullptr : base;
}

void sharedMemoryUnmap(void* base, std::size_t size) {
  if (base) ::munmap(base, size);
}

bool sharedMemoryUnlink(const std::string& name) {
  return ::shm_unlink(systemName(name).c_str()) == 0;
}

}  // namespace QZ
