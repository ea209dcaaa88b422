#include "runtime/transport/QZIShm.h"

#include <algorithm>
#include <cstring>

#include "foundation/binary/QZBinary.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInputRun.h"
#include "runtime/transport/QZFrame.h"
#include "runtime/transport/QZMessageLimits.h"

namespace QZ {

void IShm::Reset() {
  deallocateArrayChar(message_);
  message_ = nullptr;
  assembling_ = false;
  received_ = expected_ = 0;
}

int IShm::GetAvailable() const {
  const std::size_t unread = __atomic_load_n(Unread(), __ATOMIC_ACQUIRE) - consumed_;
  return static_cast<int>(std::min(unread, kRingSize - index_));
}

void IShm::AdvanceIndex(int n) {
  Consume(static_cast<std::size_t>(n));
  Release();
}

void IShm::Consume(std::size_t n) {
  index_ += n;
  if (index_ >= kWrapAt) index_ = kDataStart;
  consumed_ += n;
}

void IShm::Release() {
  if (consumed_ == 0) return;
  __atomic_fetch_sub(Unread(), static_cast<std::uint32_t>(consumed_), __ATOMIC_ACQ_REL);
  consumed_ = 0;
}

bool IShm::Listen(Engine& engine, const Client& client, NodeInterpreter* interpreter) {
  // Drains the ring chunk by chunk, up to kListenBudget bytes per call: one
  // message per I/O step would cost a whole loop turn (accepts, polls, a
  // yield) for every small message.  The budget keeps one busy ring from
  // holding the loop away from its other clients and its outputs.
  bool working = false;
  // Small messages lying whole in the ring are copied into one run; the
  // others go alone, after it.
  InputRun run(engine, client, interpreter);
  const Deliver deliver = [&](char* data, std::size_t size) { run.Deliver(data, size, 0); };
  const Take take = [&](const char* data, std::size_t size, std::size_t ahead) { return run.Add(data, size, ahead); };
  std::size_t taken = 0;
  bool lost = false;
  stalled_ = 0;
  while (!lost && taken < kListenBudget) {
    const std::size_t before = index_;
    if (consumed_ >= kReleaseEvery) Release();
    const std::uint32_t unread = __atomic_load_n(Unread(), __ATOMIC_ACQUIRE) - consumed_;
    if (unread == 0) {
      if (assembling_) working = true;
      break;
    }
    lost = ReadStep(deliver, working, &take);
    if (index_ == before) {  // a frame header not yet whole
      stalled_ = unread;
      break;
    }
    taken += index_ > before ? index_ - before : kRingSize - before;
  }
  Release();
  run.Flush();
  if (working) engine.SetWorking();
  return lost;
}

bool IShm::ReadStep(const Deliver& deliver, bool& working, const Take* taker) {
  const std::size_t available = static_cast<std::size_t>(GetAvailable());
  if (available == 0) {
    if (assembling_) working = true;
    return false;
  }
  std::size_t headerSize = 0, take;
  if (!assembling_) {
    // The frame header is read from the bytes the writer has published,
    // never from beyond them.
    int first = 0;
    std::size_t length = 0;
    bool masked = false;
    int r = readFrame(ring_ + index_, first, length, masked, static_cast<int>(available));
    if (r < 0) return true;
    if (r == 0) return false;  // header not complete yet
    if (length > getMaxMessageSize()) return true;
    headerSize = static_cast<std::size_t>(r);
    if (taker && length > 0 && length <= available - headerSize &&
        (*taker)(ring_ + index_ + headerSize, length, available - headerSize)) {
      // Given back to the writer in bulk (Release): one shared write per
      // many messages, not one each.
      Consume(headerSize + length);
      return false;
    }
    if (length > 0) {
      message_ = static_cast<char*>(allocateArrayChar(length));
      if (!message_) return true;
    }
    assembling_ = true;
    expected_ = length;
    received_ = 0;
    take = std::min(expected_, available - headerSize);
  } else {
    take = std::min(expected_ - received_, available);
  }
  if (take) std::memcpy(message_ + received_, ring_ + index_ + headerSize, take);
  received_ += take;
  AdvanceIndex(static_cast<int>(take + headerSize));
  if (received_ == expected_) {
    char* whole = message_;
    std::size_t length = expected_;
    message_ = nullptr;
    assembling_ = false;
    deliver(whole, length);
  } else {
    working = true;
  }
  return false;
}

bool IShm::CheckHeartbeat(double now) {
  std::uint32_t state = __atomic_load_n(State(), __ATOMIC_ACQUIRE);
  switch (state & 0xFF) {
    case 0: {
      lastHeartbeat_ = now;
      std::uint32_t expected = state;
      __atomic_compare_exchange_n(State(), &expected, (state & ~0xFFu) | 1u, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE);
      return false;
    }
    case 1:
      return now - lastHeartbeat_ > 30;
    case 2:
      return __atomic_load_n(Unread(), __ATOMIC_ACQUIRE) == 0;
    default:
      return false;
  }
}

}  // namespace QZ
