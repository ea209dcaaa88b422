// The encoders of the 102 events: one event call becomes one event record
// (QZEventRecord.h), the header followed by the arguments in catalogue order.
// One generic encoder walks the catalogue row of the event; MakeSlot and
// InstallAll give every slot of a QZ::LogContextImpl a callable with the
// slot's own signature that feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "foundation/binary/QZBinary.h"
#include "foundation/logging/QZEventCatalogue.h"
#include "foundation/logging/QZLogContextImpl.h"
#include "loggernode/QZEventRecord.h"

namespace QZ {

// One argument of an event call as the emitter passes it; the catalogue says
// which member is meant.  Text and Bytes use `text`, Length uses `u64`.
struct EventArgument {
  union {
    const char* text;
    int32_t i32;
    uint32_t u32;
    uint64_t u64;
    double f64;
    float f32;
    bool flag;
  };
  EventArgument(const char* v) noexcept : text(v) {}  // NOLINT: built from the call's arguments
  EventArgument(int v) noexcept : i32(v) {}  // NOLINT
  EventArgument(unsigned int v) noexcept : u32(v) {}  // NOLINT
  EventArgument(unsigned long long v) noexcept : u64(v) {}  // NOLINT
  EventArgument(double v) noexcept : f64(v) {}  // NOLINT
  EventArgument(float v) noexcept : f32(v) {}  // NOLINT
  EventArgument(bool v) noexcept : flag(v) {}  // NOLINT
};

class EventEncoder {
 public:
  // Most arguments of one event (the catalogue's limit).
  static constexpr std::size_t kMaxArguments = 12;

  // The record of one call of `info`'s event; `args` holds `count` arguments
  // in catalogue order (count == info.fieldCount).  A text is written up to
  // its terminating zero, a null text as the empty text, a flag as "async" or
  // "sync", a Bytes/Length pair as one text of exactly Length bytes (empty
  // for a null pointer).  The record is one block of exactly its size.  An
  // empty binary when the record cannot be built whole (no memory, a byte
  // range beyond 4 GiB, a wrong argument count): a record is never sent with
  // a field missing.
  static Binary Encode(const EventRecordOrigin& origin, const EventInfo& info, const EventArgument* args,
                       std::size_t count);

  // The exact size of that record, or 0 when it cannot be built.
  static std::size_t RecordSize(const EventRecordOrigin& origin, const EventInfo& info, const EventArgument* args,
                                std::size_t count) noexcept;

  // The callable for slot `Slot` of a slot table.  Sink is the event sink:
  //   bool IsActive() const;                         // acquire load of its flag
  //   const EventRecordOrigin& RecordOrigin() const;
  //   void SendRecord(Binary&& record);              // plain send, no wait
  // An inactive sink costs the call one atomic load and nothing is built.
  template <std::size_t Slot, class Sink>
  static EventSlot<Slot> MakeSlot(Sink* sink) {
    return SlotMaker<Slot, typename EventTraits<Slot>::Function>::Make(sink);
  }

  // Fills slot i of `table` with MakeSlot<i>(sink) for every event.
  template <class Sink>
  static void InstallAll(LogContextImpl& table, Sink* sink) {
    installAll(table, sink, std::make_index_sequence<kEventCount>{});
  }

 private:
  template <std::size_t Slot, class F>
  struct SlotMaker;
  template <std::size_t Slot, class... A>
  struct SlotMaker<Slot, void(A...)> {
    static_assert(sizeof...(A) == kEventCatalogue[Slot].fieldCount, "slot signature and catalogue disagree");
    template <class Sink>
    static EventSlot<Slot> Make(Sink* sink) {
      return [sink](A... a) {
        if (!sink->IsActive()) return;
        const EventArgument args[] = {EventArgument(a)...};
        Binary record = Encode(sink->RecordOrigin(), kEventCatalogue[Slot], args, sizeof...(A));
        if (record.GetSize() != 0) sink->SendRecord(std::move(record));
      };
    }
  };

  template <class Sink, std::size_t... I>
  static void installAll(LogContextImpl& table, Sink* sink, std::index_sequence<I...>) {
    ((table.Slot<I>() = MakeSlot<I>(sink)), ...);
  }
};

}  // namespace QZ
