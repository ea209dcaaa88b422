// Test helpers for event records: a fake event sink that keeps the records
// its encoders send, and sample arguments for every event with the text each
// one must print as.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/logging/QZEventCatalogue.h"
#include "foundation/logging/QZLogContextImpl.h"
#include "loggernode/QZEventEncoder.h"
#include "loggernode/QZEventRecord.h"

namespace QZ::testing {

class FakeSink {
 public:
  explicit FakeSink(std::string host = "host1", std::string proc = "myprog", int32_t pid = 4242)
      : origin_(std::move(host), std::move(proc), pid) {}

  bool IsActive() const { return active.load(std::memory_order_acquire); }
  const EventRecordOrigin& RecordOrigin() const { return origin_; }
  void SendRecord(Binary&& record) {
    std::lock_guard<std::mutex> g(lock_);
    sent_.push_back(std::move(record));
  }
  std::vector<Binary> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(sent_, {});
  }

  std::atomic<bool> active{true};

 private:
  EventRecordOrigin origin_;
  std::mutex lock_;
  std::vector<Binary> sent_;
};

// The byte range given to slot 69: two job ids around a zero byte.
inline constexpr char kJobIds[] = "jobA\0jobB";
inline constexpr unsigned long long kJobIdsLength = 9;

// Sample value of argument k of an event, chosen by its kind; every kind
// takes a value that tests its printed form (sign, width, precision).
struct SampleArgument {
  const EventInfo& info;
  std::size_t k;

  std::string Text() const { return "v" + std::to_string(info.slot) + "_" + info.fields[k].name; }
  int Int32() const { return -1000 * static_cast<int>(k + 1); }
  unsigned UInt32() const { return 4000000000u + static_cast<unsigned>(k); }
};

// Texts that sample arguments point to; kept alive for the whole run.
inline const char* keepText(std::string s) {
  static std::mutex lock;
  static std::vector<std::unique_ptr<std::string>> texts;
  std::lock_guard<std::mutex> g(lock);
  texts.push_back(std::make_unique<std::string>(std::move(s)));
  return texts.back()->c_str();
}

template <class T>
T sampleValue(const EventInfo& info, std::size_t k) {
  SampleArgument a{info, k};
  const EventFieldType type = info.fields[k].type;
  if constexpr (std::is_same_v<T, const char*>) {
    return type == EventFieldType::Bytes ? kJobIds : keepText(a.Text());
  } else if constexpr (std::is_same_v<T, int>) {
    return a.Int32();
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return a.UInt32();
  } else if constexpr (std::is_same_v<T, unsigned long long>) {
    return type == EventFieldType::Length ? kJobIdsLength : 18446744073709551615ull;
  } else if constexpr (std::is_same_v<T, double>) {
    return 2.5;
  } else if constexpr (std::is_same_v<T, float>) {
    return 0.1f;
  } else {
    static_assert(std::is_same_v<T, bool>);
    return k % 2 == 0;
  }
}

// How sample argument k prints in the line; empty for the Length.
inline std::string sampleText(const EventInfo& info, std::size_t k) {
  SampleArgument a{info, k};
  switch (info.fields[k].type) {
    case EventFieldType::Text: return a.Text();
    case EventFieldType::Bytes: return "jobA\\u0000jobB";
    case EventFieldType::Length: return "";
    case EventFieldType::Int32: return std::to_string(a.Int32());
    case EventFieldType::UInt32: return std::to_string(a.UInt32());
    case EventFieldType::UInt64: return "18446744073709551615";
    case EventFieldType::Double: return "2.5";
    case EventFieldType::Float: return "0.1";
    case EventFieldType::Flag: return k % 2 == 0 ? "async" : "sync";
  }
  return "";
}

// The event's line text with every "{}" replaced by the sample texts.
inline std::string sampleFieldsText(const EventInfo& info) {
  std::vector<std::string> values;
  for (std::size_t k = 0; k < info.fieldCount; ++k)
    if (info.fields[k].type != EventFieldType::Length) values.push_back(sampleText(info, k));
  std::string out;
  std::size_t next = 0;
  for (const char* p = info.line; *p; ++p) {
    if (p[0] == '{' && p[1] == '}') {
      out += values.at(next++);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Calls slot I of `table` with the sample arguments.
template <std::size_t I, class F>
struct SlotCaller;
template <std::size_t I, class... A>
struct SlotCaller<I, void(A...)> {
  static void Call(LogContextImpl& table) {
    callWith(table, std::index_sequence_for<A...>{});
  }
  template <std::size_t... K>
  static void callWith(LogContextImpl& table, std::index_sequence<K...>) {
    table.Slot<I>()(sampleValue<A>(kEventCatalogue[I], K)...);
  }
};

template <std::size_t... I>
void callEverySlot(LogContextImpl& table, std::index_sequence<I...>) {
  (SlotCaller<I, typename EventTraits<I>::Function>::Call(table), ...);
}
inline void callEverySlot(LogContextImpl& table) { callEverySlot(table, std::make_index_sequence<kEventCount>{}); }

}  // namespace QZ::testing
