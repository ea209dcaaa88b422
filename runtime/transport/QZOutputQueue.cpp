#include "runtime/transport/QZOutputQueue.h"

#include <new>
#include <utility>

#include "runtime/transport/QZOutputs.h"

namespace QZ {

namespace {

constexpr int kOutputBlockShift = 8;
constexpr OutputQueue::Position kOutputBlockSlots = OutputQueue::Position{1} << kOutputBlockShift;
// Emptied blocks kept for reuse: enough for a burst between two writer
// turns without holding on to the memory of a long one.
constexpr std::size_t kSpareOutputBlocks = 16;

}  // namespace

// A slot is one cache line: the writer's first look at an entry queued
// long before costs one miss, not two.
static_assert(sizeof(Output) <= 64, "a queued output fills one cache line");

struct OutputQueue::Block {
  // Not value-initialised: a slot is constructed when an entry fills it.
  struct alignas(64) Storage {
    unsigned char bytes[sizeof(Output)];
  };
  Storage slots[kOutputBlockSlots];
  std::uint64_t used[kOutputBlockSlots / 64] = {};  // bit i: slot i holds an entry
};

OutputQueue::OutputQueue() = default;

OutputQueue::~OutputQueue() {
  for (Position p = begin_; p < end_; ++p)
    if (Used(p)) Slot(p)->~Output();
}

std::unique_ptr<OutputQueue::Block> OutputQueue::NewBlock() {
  // Spare blocks come back with every slot empty.
  if (spare_.empty()) return std::unique_ptr<Block>(new Block);
  std::unique_ptr<Block> b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

inline OutputQueue::Block& OutputQueue::BlockOf(Position p, std::size_t& index) const {
  const auto offset = static_cast<std::uint64_t>(p - first_);  // p >= first_
  index = static_cast<std::size_t>(offset & static_cast<std::uint64_t>(kOutputBlockSlots - 1));
  return *blocks_[static_cast<std::size_t>(offset >> kOutputBlockShift)];
}

inline Output* OutputQueue::Slot(Position p) const {
  std::size_t i;
  Block& b = BlockOf(p, i);
  return reinterpret_cast<Output*>(b.slots[i].bytes);
}

inline bool OutputQueue::Used(Position p) const {
  std::size_t i;
  const Block& b = BlockOf(p, i);
  return (b.used[i >> 6] >> (i & 63)) & 1u;
}

inline void OutputQueue::Fill(Position p, Output&& output) {
  std::size_t i;
  Block& b = BlockOf(p, i);
  new (b.slots[i].bytes) Output(std::move(output));
  b.used[i >> 6] |= std::uint64_t{1} << (i & 63);
}

inline void OutputQueue::Clear(Position p) {
  std::size_t i;
  Block& b = BlockOf(p, i);
  reinterpret_cast<Output*>(b.slots[i].bytes)->~Output();
  b.used[i >> 6] &= ~(std::uint64_t{1} << (i & 63));
}

void OutputQueue::PushBack(Output&& output) {
  if (end_ == first_ + static_cast<Position>(blocks_.size()) * kOutputBlockSlots) blocks_.push_back(NewBlock());
  Fill(end_, std::move(output));
  ++end_;
  ++live_;
}

void OutputQueue::PushFront(Output&& output) {
  if (begin_ == first_) {
    blocks_.push_front(NewBlock());
    first_ -= kOutputBlockSlots;
  }
  --begin_;
  Fill(begin_, std::move(output));
  ++live_;
}

OutputQueue::Position OutputQueue::Next(Position p) const {
  if (p < begin_) p = begin_;
  if (p > end_) return end_;
  while (p < end_ && !Used(p)) ++p;
  return p;
}

Output& OutputQueue::At(Position p) { return *Slot(p); }

void OutputQueue::Take(Position p, std::vector<Output>* into) {
  if (into) into->push_back(std::move(*Slot(p)));
  Clear(p);
  --live_;
  // Only a slot freed at either end lets the ends move.
  if (p == begin_ || p == end_ - 1) DropEmptyEnds();
}

void OutputQueue::DropEmptyEnds() {
  while (begin_ < end_ && !Used(begin_)) ++begin_;
  while (end_ > begin_ && !Used(end_ - 1)) --end_;
  if (begin_ == end_) {
    // Empty: start again from the first block.
    begin_ = end_ = first_;
  }
  // Blocks wholly before begin_ or from end_ on go back to the spares.
  auto release = [&](std::unique_ptr<Block> b) {
    if (spare_.size() < kSpareOutputBlocks) spare_.push_back(std::move(b));
  };
  if (blocks_.empty()) return;
  if (begin_ - first_ < kOutputBlockSlots &&
      first_ + static_cast<Position>(blocks_.size() - 1) * kOutputBlockSlots < end_)
    return;
  while (!blocks_.empty() && begin_ - first_ >= kOutputBlockSlots) {
    release(std::move(blocks_.front()));
    blocks_.pop_front();
    first_ += kOutputBlockSlots;
  }
  while (blocks_.size() > 1 &&
         first_ + static_cast<Position>(blocks_.size() - 1) * kOutputBlockSlots >= end_) {
    release(std::move(blocks_.back()));
    blocks_.pop_back();
  }
}

void OutputQueue::Compact() {
  const Position span = end_ - begin_;
  const Position empty = span - static_cast<Position>(live_);
  if (empty < kOutputBlockSlots || empty <= static_cast<Position>(live_)) return;
  // Entries move back towards the end, keeping their order, so that the
  // slots freed are at the front.
  Position to = end_;
  for (Position from = end_; from-- > begin_;) {
    if (!Used(from)) continue;
    --to;
    if (to != from) {
      Fill(to, std::move(*Slot(from)));
      Clear(from);
    }
  }
  begin_ = to;
  DropEmptyEnds();
}

}  // namespace QZ
