// Reading side of one shared-memory ring: rebuilds the frames its peer's writer put there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace QZ {

class Client;
class Engine;
class NodeInterpreter;

// Ring layout: uint32 unread (atomic), uint32 state (atomic; low byte 0
// heartbeat from the writer, 1 seen by the reader, 2 writer closed), then
// frames from offset 8 to the end of the 1 MiB ring.  The I/O loop reads the
// ring once per step; what wakes it from an idle wait lives beside the ring
// (Shm).  Used by the engine's I/O thread only.
class IShm {
 public:
  static constexpr std::size_t kRingSize = 1048576;
  static constexpr std::size_t kDataStart = 8;
  static constexpr std::size_t kWrapAt = 1048567;  // a position at or beyond wraps to kDataStart
  static constexpr std::size_t kListenBudget = 256 * 1024;  // bytes one Listen consumes at most
  static constexpr std::size_t kReleaseEvery = 64 * 1024;   // consumed bytes given back at once

  explicit IShm(void* ring) : ring_(static_cast<char*>(ring)) {}
  ~IShm() { Reset(); }
  IShm(const IShm&) = delete;
  IShm& operator=(const IShm&) = delete;

  void Reset();
  int GetAvailable() const;
  // Moves past n bytes and gives them back to the writer at once.
  void AdvanceIndex(int n);
  // Consumes what the ring holds, chunk by chunk (each up to the end of the
  // current message or of the ring), up to kListenBudget bytes; true when the
  // connection must be treated as lost.
  bool Listen(Engine& engine, const Client& client, NodeInterpreter* interpreter);
  // The same step apart from the engine: a whole message goes to deliver
  // (an array from allocateArrayChar that it adopts, null when empty, and
  // its size); working is set while a message is incomplete.  A message
  // that lies whole in the ring is first offered to take, when given (its
  // bytes in the ring, its size, the bytes the ring holds from it on): true
  // when take copied it, and nothing is allocated for it.
  using Deliver = std::function<void(char* data, std::size_t size)>;
  using Take = std::function<bool(const char* data, std::size_t size, std::size_t ahead)>;
  bool ReadStep(const Deliver& deliver, bool& working, const Take* take = nullptr);
  bool CheckHeartbeat(double now);
  // Whether the writer marked the ring closed and everything it wrote was
  // read: the peer ended the connection.
  bool WriterClosed() const {
    return (__atomic_load_n(State(), __ATOMIC_ACQUIRE) & 0xFF) == 2 && __atomic_load_n(Unread(), __ATOMIC_ACQUIRE) == 0;
  }
  // Whether the ring holds bytes the last Listen did not leave behind as
  // unreadable (the start of a frame header whose rest is not published yet).
  // Sequentially consistent: called after arming the ring's doorbell word.
  bool HasInput() const {
    return __atomic_load_n(Unread(), __ATOMIC_SEQ_CST) - consumed_ != stalled_;
  }

  std::size_t GetIndex() const { return index_; }

 private:
  std::uint32_t* Unread() const { return reinterpret_cast<std::uint32_t*>(ring_); }
  std::uint32_t* State() const { return reinterpret_cast<std::uint32_t*>(ring_ + 4); }
  // Moves past n bytes that stay counted as unread until Release.
  void Consume(std::size_t n);
  void Release();

  double lastHeartbeat_ = 0;
  char* ring_;
  char* message_ = nullptr;  // message being assembled (array)
  std::size_t index_ = kDataStart;
  std::size_t consumed_ = 0;  // bytes read but not yet given back (Release)
  std::uint32_t stalled_ = 0;  // unread bytes the last Listen could not read
  std::size_t received_ = 0;
  std::size_t expected_ = 0;
  bool assembling_ = false;
};

}  // namespace QZ
