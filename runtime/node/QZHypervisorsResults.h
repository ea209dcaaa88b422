// The answer receivers of a node's questions to its hypervisor
// ("nbHypervisors", "isPoolProvisionable", "isPoolDistant"): each keeps the
// "answer" integer of the last answer and hands it to the waiting caller
// when the receiver ends after its last end of answers.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "runtime/results/QZResults.h"

namespace QZ {

class HypervisorsResults : public Results {
 public:
  HypervisorsResults(Engine* engine, std::shared_ptr<SignalerData> data)
      : Results(engine), data_(std::move(data)) {}
  // Signals the waiting caller with the value.
  ~HypervisorsResults() override;

  // The answer's "answer" integer (0 when missing); 0 for a text that is
  // not JSON.  Returns 0.  Compute thread of the asking engine.
  int OnText(const StringView& text, Channel& channel) override;

  int GetValue() const { return value_; }

 protected:
  std::shared_ptr<SignalerData> data_;
  int value_ = 0;  // compute thread
};

// The address of a distant pool, handed from the receiver to the caller.
// Shared by both, so that an answer arriving after the caller gave up
// writes here and never into the caller's own text.
struct PoolUrlBox {
  std::mutex lock;
  std::string url;
  bool set = false;  // under lock
};

// Also keeps the answer's "url".
class HypervisorsResultsWithURL : public HypervisorsResults {
 public:
  HypervisorsResultsWithURL(Engine* engine, std::shared_ptr<SignalerData> data, std::shared_ptr<PoolUrlBox> url)
      : HypervisorsResults(engine, std::move(data)), url_(std::move(url)) {}
  int OnText(const StringView& text, Channel& channel) override;

 private:
  std::shared_ptr<PoolUrlBox> url_;
};

}  // namespace QZ
