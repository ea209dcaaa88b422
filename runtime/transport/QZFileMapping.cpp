/*
 * Creates, opens and removes named shared-memory segments that count their attached mappings in
 * the first four bytes. Creating sets the count to 1, opening adds one, and the destructor takes
 * one off. Names follow from prefix and seed alone, so processes that agree on both reach the same
 * segment. An object holds one mapping in its life: Create and Open return null once it has one.
 */
#include "runtime/transport/QZFileMapping.h"

#include "foundation/platform/QZRandom.h"
#include "foundation/platform/QZSharedMemory.h"
#include "runtime/context/QZContextImpl.h"

namespace QZ {
namespace {

std::uint32_t* attachCount(void* base) { return static_cast<std::uint32_t*>(base); }

}  // namespace

// Seven groups of five bits cover all 32 bits of the seed, so under one prefix different seeds
// never share a name. The prefix keeps only its last five digits. Prefix 8080 with seed 33 (lowest
// groups 1 and 1) gives 08080BBAAAAA.
std::string FileMapping::MakeName(std::uint32_t prefix, std::uint32_t seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
  std::string name(12, '0');
  std::uint32_t p = prefix % 100000;
  for (int i = 4; i >= 0; --i, p /= 10) name[i] = static_cast<char>('0' + p % 10);
  for (int i = 0; i < 7; ++i) name[5 + i] = kAlphabet[(seed >> (5 * i)) & 31];
  return name;
}

FileMapping::~FileMapping() {
  if (!base_) return;
  // The subtraction returns the count before it, so 1 marks the last mapping. It has to precede
  // the unmap because the count lives inside the mapping. After Unlink has stored 0 the count
  // wraps instead of meeting 1, and the name is not removed a second time.
  if (__atomic_fetch_sub(attachCount(base_), 1u, __ATOMIC_ACQ_REL) == 1) sharedMemoryUnlink(name_);
  sharedMemoryUnmap(base_, size_);
}

FileMapping::Attempt FileMapping::TryCreate(const std::string& name, std::size_t size) {
  SharedMemoryStatus status;
  void* base = sharedMemoryCreate(name, size + kPrefixSize, status);
  if (!base) return status == SharedMemoryStatus::Exists ? Attempt::Taken : Attempt::Fatal;
  base_ = base;
  size_ = size + kPrefixSize;
  name_ = name;
  __atomic_store_n(attachCount(base_), 1u, __ATOMIC_RELEASE);
  return Attempt::Ok;
}

void* FileMapping::Create(std::uint32_t prefix, std::uint32_t& seed, std::size_t size) {
  if (base_) return nullptr;
  // A seed chosen by the caller gets a single attempt; a taken name is then a failure.
  if (seed != 0) return TryCreate(MakeName(prefix, seed), size) == Attempt::Ok ? GetBuffer() : nullptr;
  std::uint32_t s = generateSeed(this);
  for (std::uint32_t attempts = 0; attempts < 2147483647u; ++attempts) {
    if (++s == 0) ++s;  // seed 0 means "choose one"; never name a segment with it
    // Only a taken name moves on to the next seed; any other failure
    // (memory, permissions, descriptors) would fail for every seed.
    Attempt a = TryCreate(MakeName(prefix, s), size);
    if (a == Attempt::Ok) {
      seed = s;
      return GetBuffer();
    }
    if (a == Attempt::Fatal) return nullptr;
  }
  return nullptr;
}

namespace {

std::uint32_t prefixOf(const ContextImpl& context) { return static_cast<std::uint32_t>(context.GetHypervisorPort()); }

}  // namespace

void* FileMapping::Create(const ContextImpl& context, std::uint32_t& seed, std::size_t size) {
  return Create(prefixOf(context), seed, size);
}

void* FileMapping::Open(const ContextImpl& context, std::uint32_t seed) { return Open(prefixOf(context), seed); }

void* FileMapping::Open(std::uint32_t prefix, std::uint32_t seed) {
  if (base_) return nullptr;
  std::string name = MakeName(prefix, seed);
  std::size_t size = 0;
  void* base = sharedMemoryOpen(name, size);
  if (!base) return nullptr;
  // A segment shorter than the prefix cannot hold the count and a buffer behind it, so it is let
  // go before the count is touched.
  if (size < kPrefixSize) {
    sharedMemoryUnmap(base, size);
    return nullptr;
  }
  base_ = base;
  size_ = size;
  name_ = name;
  __atomic_fetch_add(attachCount(base_), 1u, __ATOMIC_ACQ_REL);
  return GetBuffer();
}

std::uint32_t FileMapping::GetAttachCount() const {
  return base_ ? __atomic_load_n(attachCount(base_), __ATOMIC_ACQUIRE) : 0;
}

void FileMapping::Unlink() {
  if (!base_) return;
  __atomic_store_n(attachCount(base_), 0u, __ATOMIC_RELEASE);
  sharedMemoryUnlink(name_);
}

}  // namespace QZ
