// Named shared-memory segment with an attach count in its first bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace QZ {

class ContextImpl;

// Layout of a mapping: uint32 attach count (atomic), 4 reserved bytes, then
// the user buffer.  The last mapping to go removes the name.  One object is
// used by one thread at a time; the attach count is shared between processes.
class FileMapping {
 public:
  static constexpr std::size_t kPrefixSize = 8;

  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Seed 0 tries generated seeds until a free name is found; the seed used
  // is written back.  Returns the user buffer or null.
  void* Create(std::uint32_t prefix, std::uint32_t& seed, std::size_t size);
  void* Create(std::uint32_t& seed, std::size_t size) { return Create(0, seed, size); }
  void* Open(std::uint32_t prefix, std::uint32_t seed);
  void* Open(std::uint32_t seed) { return Open(0, seed); }
  // Segments bound to a context: the prefix is its hypervisor port (-1, no
  // hypervisor, reads as 4294967295), so that the processes of one
  // hypervisor find each other's segments and those of another do not.
  void* Create(const ContextImpl& context, std::uint32_t& seed, std::size_t size);
  void* Open(const ContextImpl& context, std::uint32_t seed);

  void* GetBuffer() const { return base_ ? static_cast<char*>(base_) + kPrefixSize : nullptr; }
  std::size_t GetSize() const { return size_ >= kPrefixSize ? size_ - kPrefixSize : 0; }
  const std::string& GetName() const { return name_; }
  std::uint32_t GetAttachCount() const;
  // Removes the name at once so that no other process can attach.
  void Unlink();

  // Five decimal digits of the prefix, then seven characters of the seed.
  static std::string MakeName(std::uint32_t prefix, std::uint32_t seed);

 private:
  enum class Attempt { Ok, Taken, Fatal };
  Attempt TryCreate(const std::string& name, std::size_t size);

  void* base_ = nullptr;
  std::size_t size_ = 0;  // whole mapping
  std::string name_;
};

}  // namespace QZ
