// Doorbell between two processes that share memory: the side that is about to
// sleep arms a word in the shared memory and waits on a descriptor; the other
// side, after publishing, rings only when it finds the word armed.  An awake
// sleeper therefore costs the publisher one shared load, no system call.
#pragma once

#include <cstdint>
#include <string>

namespace QZ {

// The protocol around the armed word (both sides use sequentially consistent
// operations, so that one of them always sees the other's last step):
//   sleeper:   Arm(word); look at the shared data once more; when it is still
//              empty, poll GetHandle(); then Disarm(word), which also empties
//              the descriptor.
//   publisher: publish the data (an atomic read-modify-write); Ring(word).
// Either the publisher sees the word armed and rings, or the sleeper's second
// look sees the data: no wake-up is lost.  One ring per arming: the first
// publisher to see the word armed takes it.
//
// Linux: a datagram socket bound to a name in the abstract namespace (gone
// with its last descriptor).  Darwin and other systems: a datagram socket
// bound to a path under /tmp, removed by its owner.  When the socket cannot be
// made the doorbell is not valid: the sleeper must then never arm the word
// and keeps its timed polls, so that nothing relies on a ring that cannot come.
class Doorbell {
 public:
  Doorbell() = default;
  ~Doorbell();
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Binds the doorbell to name (letters, digits, '.', '-'; at most 64
  // characters).  False when the name is taken or sockets are unavailable.
  bool Bind(const std::string& name);
  bool IsValid() const { return fd_ >= 0; }
  // Readable once rung; -1 when not valid.
  int GetHandle() const { return fd_; }

  static void Arm(std::uint32_t* word) { __atomic_store_n(word, 1u, __ATOMIC_SEQ_CST); }
  // Clears the word and takes every pending ring from the descriptor.
  void Disarm(std::uint32_t* word);

 private:
  int fd_ = -1;
  std::string path_;  // bound path to remove (systems without an abstract namespace)
};

// The publishing side of one doorbell (one thread at a time).
class DoorbellRinger {
 public:
  DoorbellRinger() = default;
  ~DoorbellRinger();
  DoorbellRinger(const DoorbellRinger&) = delete;
  DoorbellRinger& operator=(const DoorbellRinger&) = delete;

  // Addresses the doorbell bound to name (it may be bound later).
  bool Open(const std::string& name);
  // After a publication: rings when the sleeper armed word.  True when it rang.
  bool Ring(std::uint32_t* word) {
    if (__atomic_load_n(word, __ATOMIC_SEQ_CST) == 0) return false;
    if (__atomic_exchange_n(word, 0u, __ATOMIC_SEQ_CST) == 0) return false;
    Send();
    return true;
  }

 private:
  void Send();

  int fd_ = -1;
  std::string address_;  // the socket address, as bytes
};

}  // namespace QZ
