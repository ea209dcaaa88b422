// Renders the arguments of one event call as texts, one per written field (a
// byte range and its length make one text), for event providers and test
// doubles that keep or print events as text.  Header only: the event-provider
// library uses it without linking the framework.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/logging/QZEventCatalogue.h"

namespace QZ {

class EventArgumentText {
 public:
  explicit EventArgumentText(const EventInfo& info) : fields_(info.fields), count_(info.fieldCount) {}

  template <class... A>
  static std::vector<std::string> Render(const EventInfo& info, A... args) {
    EventArgumentText r(info);
    (r.Add(args), ...);
    return std::move(r.out_);
  }

  // A null text renders as "(null)"; a flag as "async" or "sync".
  void Add(const char* text) {
    if (next() == EventFieldType::Bytes) {
      pendingBytes_ = text;
      return;
    }
    out_.emplace_back(text ? text : "(null)");
  }
  void Add(unsigned long long v) {
    if (next() == EventFieldType::Length) {
      out_.emplace_back(pendingBytes_ ? std::string(pendingBytes_, static_cast<std::size_t>(v)) : std::string());
      pendingBytes_ = nullptr;
      return;
    }
    out_.push_back(std::to_string(v));
  }
  void Add(int v) { next(), out_.push_back(std::to_string(v)); }
  void Add(unsigned int v) { next(), out_.push_back(std::to_string(v)); }
  void Add(bool v) { next(), out_.emplace_back(v ? "async" : "sync"); }
  void Add(double v) { next(), out_.push_back(format("%.17g", v)); }
  void Add(float v) { next(), out_.push_back(format("%.9g", static_cast<double>(v))); }

  const std::vector<std::string>& Texts() const { return out_; }

  // The event's line text with each "{}" replaced by the next value.
  static std::string Line(const EventInfo& info, const std::vector<std::string>& values) {
    std::string line;
    std::size_t k = 0;
    for (const char* p = info.line; *p; ++p) {
      if (p[0] == '{' && p[1] == '}') {
        if (k < values.size()) line += values[k++];
        ++p;
      } else {
        line += *p;
      }
    }
    return line;
  }

 private:
  EventFieldType next() { return index_ < count_ ? fields_[index_++].type : EventFieldType::Text; }
  static std::string format(const char* f, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
  }

  const EventField* fields_;
  std::size_t count_;
  std::size_t index_ = 0;
  const char* pendingBytes_ = nullptr;
  std::vector<std::string> out_;
};

}  // namespace QZ
