// Test helper: calls every emitter of the catalogue once, with arguments made
// from their positions, and returns the texts each call should deliver.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/logging/QZLoggerLib.h"

namespace QZ::testing {

// Argument values for any event: texts "a0", "a1", ... by position, numbers
// 100 + position; the byte range of slot 69 holds a NUL.
struct ArgMaker {
  std::size_t k = 0;
  std::vector<std::string> expected;
  std::vector<std::string> texts;  // keeps the texts alive
  ArgMaker() { texts.reserve(16); }

  template <class T>
  T Make() {
    const std::size_t pos = k++;
    if constexpr (std::is_same_v<T, const char*>) {
      texts.push_back("a" + std::to_string(pos));
      expected.push_back(texts.back());
      return texts.back().c_str();
    } else if constexpr (std::is_same_v<T, bool>) {
      expected.push_back(pos % 2 ? "async" : "sync");
      return pos % 2 != 0;
    } else {
      expected.push_back(std::to_string(100 + pos));
      return static_cast<T>(100 + pos);
    }
  }
};

template <std::size_t I, class F>
struct Caller;
template <std::size_t I, class... A>
struct Caller<I, void(A...)> {
  static std::vector<std::string> Call(void (*emitter)(A...)) {
    ArgMaker m;
    std::tuple<A...> args{m.Make<A>()...};  // braces: left to right
    std::apply(emitter, args);
    return m.expected;
  }
};

// The byte range of slot 69 needs its true length.
template <>
struct Caller<69, void(const char*, unsigned long long, int, const char*)> {
  static std::vector<std::string> Call(void (*emitter)(const char*, unsigned long long, int, const char*)) {
    emitter("a0", 2, 102, "a3");
    return {"a0", "102", "a3"};
  }
};

// The emitters by slot, from the catalogue.
template <std::size_t I>
auto emitterOf();
#define QZ_X(slot, entry, prov, ev, lvl, fields, line) \
  template <>                                          \
  inline auto emitterOf<slot>() {                      \
    return &LoggerLib::entry;                          \
  }
QZ_EVENT_CATALOGUE(QZ_X)
#undef QZ_X

// Slot by slot, the texts of the arguments passed.
template <std::size_t... I>
std::vector<std::vector<std::string>> callEveryEmitter(std::index_sequence<I...>) {
  return {Caller<I, typename EventTraits<I>::Function>::Call(emitterOf<I>())...};
}


inline std::vector<std::vector<std::string>> callEveryEmitter() {
  return callEveryEmitter(std::make_index_sequence<kEventCount>{});
}

}  // namespace QZ::testing
