#include "runtime/transport/QZOutputQueue.h"

#include <utility>

#include "runtime/transport/QZOutputs.h"

namespace QZ {

namespace {

constexpr OutputQueue::Position kOutputBlockSlots = 256;
// Emptied blocks kept for reuse: enough for a burst between two writer
// turns without holding on to the memory of a long one.
constexpr std::size_t kSpareOutputBlocks = 16;

}  // namespace

struct OutputQueue::Block {
  std::optional<Output> slots[kOutputBlockSlots];
};

OutputQueue::OutputQueue() = default;
OutputQueue::~OutputQueue() = default;

std::unique_ptr<OutputQueue::Block> OutputQueue::NewBlock() {
  if (spare_.empty()) return std::make_unique<Block>();
  std::unique_ptr<Block> b = std::move(spare_.back());
  spare_.pop_back();
  return b;
}

std::optional<Output>& OutputQueue::Slot(Position p) const {
  const Position offset = p - first_;
  return blocks_[static_cast<std::size_t>(offset / kOutputBlockSlots)]->slots[offset % kOutputBlockSlots];
}

void OutputQueue::PushBack(Output&& output) {
  if (end_ == first_ + static_cast<Position>(blocks_.size()) * kOutputBlockSlots) blocks_.push_back(NewBlock());
  Slot(end_).emplace(std::move(output));
  ++end_;
  ++live_;
}

void OutputQueue::PushFront(Output&& output) {
  if (begin_ == first_) {
    blocks_.push_front(NewBlock());
    first_ -= kOutputBlockSlots;
  }
  --begin_;
  Slot(begin_).emplace(std::move(output));
  ++live_;
}

OutputQueue::Position OutputQueue::Next(Position p) const {
  if (p < begin_) p = begin_;
  if (p > end_) return end_;
  while (p < end_ && !Slot(p)) ++p;
  return p;
}

Output& OutputQueue::At(Position p) { return *Slot(p); }

void OutputQueue::Take(Position p, std::vector<Output>* into) {
  std::optional<Output>& slot = Slot(p);
  if (into) into->push_back(std::move(*slot));
  slot.reset();
  --live_;
  DropEmptyEnds();
}

void OutputQueue::DropEmptyEnds() {
  while (begin_ < end_ && !Slot(begin_)) ++begin_;
  while (end_ > begin_ && !Slot(end_ - 1)) --end_;
  if (begin_ == end_) {
    // Empty: start again from the first block.
    begin_ = end_ = first_;
  }
  // Blocks wholly before begin_ or from end_ on go back to the spares.
  auto release = [&](std::unique_ptr<Block> b) {
    if (spare_.size() < kSpareOutputBlocks) spare_.push_back(std::move(b));
  };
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
    std::optional<Output>& slot = Slot(from);
    if (!slot) continue;
    --to;
    if (to != from) {
      Slot(to).emplace(std::move(*slot));
      slot.reset();
    }
  }
  begin_ = to;
  DropEmptyEnds();
}

}  // namespace QZ
