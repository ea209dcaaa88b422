// The QZEvents event-provider library: exports one C function per event of
// the catalogue, named by its entry point and taking its argument list.
//
// By default an event only counts itself in a per-thread counter, so any
// number of threads can emit without sharing a cache line.  Recording
// (qzEventsSetRecording, or QZEVENTS_RECORD set in the environment) keeps the
// last call of every entry point with its arguments as texts, readable through
// qzEventsLastCall, and, when QZEVENTS_FILE names a file, appends one line per
// event to it: the event key, then the catalogue's line text with the values.
//
// Built with QZEVENTS_ONLY_ERROR defined, the library exports qzError alone
// (a library that lacks most entry points).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/logging/QZEventArgumentText.h"

#define QZEVENTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using QZ::kEventCatalogue;
using QZ::kEventCount;

std::atomic<bool> g_recording{std::getenv("QZEVENTS_RECORD") != nullptr};

thread_local unsigned long long t_counts[kEventCount];

struct Recorder {
  std::mutex lock;
  // Guarded by lock:
  std::vector<std::string> last[kEventCount];
  long long counts[kEventCount] = {};
  std::FILE* file = nullptr;
  bool fileOpened = false;
  ~Recorder() {
    if (file) std::fclose(file);
  }
};

// Built when the library is loaded, destroyed when it is unloaded.
Recorder g_recorder;

Recorder& recorder() { return g_recorder; }

template <std::size_t I, class... A>
void record(A... args) {
  ++t_counts[I];
  if (!g_recording.load(std::memory_order_relaxed)) return;
  std::vector<std::string> values = QZ::EventArgumentText::Render(kEventCatalogue[I], args...);
  Recorder& rec = recorder();
  std::lock_guard<std::mutex> g(rec.lock);
  ++rec.counts[I];
  if (!rec.fileOpened) {
    rec.fileOpened = true;
    if (const char* path = std::getenv("QZEVENTS_FILE"); path && *path) rec.file = std::fopen(path, "a");
  }
  if (rec.file) {
    std::string line = kEventCatalogue[I].key;
    line += ' ';
    line += QZ::EventArgumentText::Line(kEventCatalogue[I], values);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), rec.file);
    std::fflush(rec.file);
  }
  rec.last[I] = std::move(values);
}

}  // namespace

#ifdef QZEVENTS_ONLY_ERROR
QZEVENTS_EXPORT void qzError(const char* arg_message) { record<23>(arg_message); }
#else
#define QZ_X(slot, entry, prov, ev, lvl, fields, line)                             \
  QZEVENTS_EXPORT void entry(QZ_EVENT_MAP(QZ_EVENT_FIELD_PARAM, fields)) {          \
    record<slot>(QZ_EVENT_MAP(QZ_EVENT_FIELD_NAME, fields));                        \
  }
QZ_EVENT_CATALOGUE(QZ_X)
#undef QZ_X
#endif

// Turns recording on (non-zero) or off; returns the previous setting.
QZEVENTS_EXPORT int qzEventsSetRecording(int on) { return g_recording.exchange(on != 0) ? 1 : 0; }

// Forgets every recorded call.
QZEVENTS_EXPORT void qzEventsReset() {
  Recorder& rec = recorder();
  std::lock_guard<std::mutex> g(rec.lock);
  for (std::size_t i = 0; i < kEventCount; ++i) {
    rec.last[i].clear();
    rec.counts[i] = 0;
  }
}

// Calls of entry point `slot` recorded since the last reset; -1 for a bad slot.
QZEVENTS_EXPORT long long qzEventsCallCount(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kEventCount) return -1;
  Recorder& rec = recorder();
  std::lock_guard<std::mutex> g(rec.lock);
  return rec.counts[slot];
}

// Calls of entry point `slot` made on the calling thread, recording or not.
QZEVENTS_EXPORT unsigned long long qzEventsThreadCallCount(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kEventCount) return 0;
  return t_counts[slot];
}

// Copies value `field` of the last recorded call of `slot` into buf (at most
// cap bytes, NUL-terminated when room is left) and returns its full length;
// -1 when there is no such call or value.
QZEVENTS_EXPORT long long qzEventsLastCall(int slot, int field, char* buf, unsigned long long cap) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= kEventCount || field < 0) return -1;
  Recorder& rec = recorder();
  std::lock_guard<std::mutex> g(rec.lock);
  const std::vector<std::string>& values = rec.last[slot];
  if (static_cast<std::size_t>(field) >= values.size()) return -1;
  const std::string& v = values[field];
  if (buf && cap) {
    const std::size_t n = v.size() < cap ? v.size() : cap;
    std::memcpy(buf, v.data(), n);
    if (n < cap) buf[n] = '\0';
  }
  return static_cast<long long>(v.size());
}
