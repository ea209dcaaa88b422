// The storage of an output queue: outputs in fixed blocks of slots, so that
// queuing an output allocates nothing but a block now and then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace QZ {

class Output;

// Entries are named by positions that never change while the entry is
// queued: pushing at either end never moves an entry, so a pointer to one
// stays good while other threads push.  An entry is removed by the one
// writer (Take), which leaves an empty slot where it was; empty slots at
// either end are dropped at once, those between entries by Compact, which
// moves entries and so is called only when no pointer to one is held.
// Not thread-safe: the owner locks.
class OutputQueue {
 public:
  using Position = std::int64_t;

  OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  ~OutputQueue();

  void PushBack(Output&& output);
  void PushFront(Output&& output);
  // Entries queued.
  std::size_t Size() const { return live_; }
  // The first entry at or after p, End() when none (positions past the end
  // name the end).
  Position Next(Position p) const;
  Position Begin() const { return Next(begin_); }
  Position End() const { return end_; }
  // The entry at p (p names a queued entry).
  Output& At(Position p);
  // Moves the entry at p into into (which keeps its capacity from call to
  // call), or destroys it when into is null, and frees its slot.
  void Take(Position p, std::vector<Output>* into);
  // Closes up the empty slots between entries once they outnumber the
  // entries; positions and pointers held from before are no longer good.
  void Compact();

 private:
  struct Block;  // kBlock slots

  // The slot of p (its storage, which holds an entry only when Used(p)).
  Block& BlockOf(Position p, std::size_t& index) const;
  Output* Slot(Position p) const;
  bool Used(Position p) const;
  void Fill(Position p, Output&& output);
  void Clear(Position p);
  std::unique_ptr<Block> NewBlock();
  void DropEmptyEnds();

  // blocks_[0] holds positions [first_, first_ + kBlock), and so on.
  std::deque<std::unique_ptr<Block>> blocks_;
  std::vector<std::unique_ptr<Block>> spare_;  // a few emptied blocks, kept for the next pushes
  Position first_ = 0;
  Position begin_ = 0;  // slots in [begin_, end_) may hold entries
  Position end_ = 0;
  std::size_t live_ = 0;
};

}  // namespace QZ
