/*
 * Parses hypervisor answers as they arrive and releases the waiting caller from the destructor, so
 * the value delivered is the one from the last answer.
 */
#include "runtime/node/QZHypervisorsResults.h"

#include "foundation/json/QZJIStream.h"

namespace QZ {

HypervisorsResults::~HypervisorsResults() {
  if (data_) data_->Signal(value_);
}

int HypervisorsResults::OnText(const StringView& text, Channel&) {
  value_ = 0;
  JSON::JIStream answer;
  if (answer.Parse(text, true)) value_ = answer.ReadInt32("answer");
  return 0;
}

int HypervisorsResultsWithURL::OnText(const StringView& text, Channel& channel) {
  HypervisorsResults::OnText(text, channel);
  JSON::JIStream answer;
  if (url_ && answer.Parse(text, true)) {
    // The caller may read the box from another thread.
    std::lock_guard<std::mutex> g(url_->lock);
    url_->url = answer.ReadStringView("url").ToString();
    url_->set = true;
  }
  return 0;
}

}  // namespace QZ
