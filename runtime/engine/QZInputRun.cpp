#include "runtime/engine/QZInputRun.h"

#include <algorithm>
#include <cstring>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "runtime/engine/QZEngine.h"

namespace QZ {

InputRun::InputRun(Engine& engine, const Client& client, NodeInterpreter* interpreter)
    : engine_(engine), client_(client), interpreter_(interpreter), enabled_(engine.TakesInputRuns()) {}

bool InputRun::Add(const char* data, std::size_t size, std::size_t ahead) {
  if (!enabled_ || size == 0 || size > kMaxMessage) return false;
  // Plain binary messages only: a one-byte header of type 0 with neither
  // the monitoring nor the extension bit, which the engine's immediate look
  // (IOInterpreter) queues as it is.  The run's block is binary, as the
  // block of such a message alone would be.
  if (static_cast<std::uint8_t>(data[0]) != (Header::kBinary >> 56)) return false;
  const std::size_t need = kPrefix + size;
  if (used_ + need > capacity_) {
    Flush();
    capacity_ = std::clamp(ahead + kPrefix * 64, need, kMaxBlock);
    block_ = allocateArrayChar(kBinaryImplHeadRoom + capacity_);
    if (!block_) {
      capacity_ = 0;
      return false;
    }
  }
  char* at = block_ + kBinaryImplHeadRoom + used_;
  const auto length = static_cast<std::uint32_t>(size);
  std::memcpy(at, &length, kPrefix);
  std::memcpy(at + kPrefix, data, size);
  used_ += need;
  return true;
}

void InputRun::Deliver(char* data, std::size_t size, std::size_t receptionSize) {
  Flush();
  engine_.PushInput(client_, data, size, receptionSize, interpreter_);
}

void InputRun::Flush() {
  if (!block_) return;
  char* bytes = block_ + kBinaryImplHeadRoom;
  Binary run(BinaryImpl::CreateInPlace(bytes, kBinaryImplHeadRoom), used_);
  block_ = nullptr;
  used_ = capacity_ = 0;
  engine_.PushInputRun(client_, std::move(run));
}

}  // namespace QZ
