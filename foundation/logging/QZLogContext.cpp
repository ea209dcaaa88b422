#include "foundation/logging/QZLogContext.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/logging/QZLogContextEventsImpl.h"

namespace QZ {
namespace {

// One per thread that ever emitted; never freed, reused after its thread ends.
struct HazardRecord {
  std::atomic<LogContextImpl*> hazard{nullptr};  // table in use by the owner thread
  std::atomic<bool> inUse{false};                // owned by a live thread
  HazardRecord* next = nullptr;                  // immutable once published
  // Owner thread only:
  int depth = 0;                                 // nested scopes
  std::shared_ptr<LogContext> deferred;          // released when depth drops to 0
};

std::atomic<HazardRecord*> g_records{nullptr};

HazardRecord* acquireRecord() {
  for (HazardRecord* r = g_records.load(std::memory_order_acquire); r; r = r->next) {
    bool free = false;
    if (!r->inUse.load(std::memory_order_relaxed) &&
        r->inUse.compare_exchange_strong(free, true, std::memory_order_acquire))
      return r;
  }
  auto* r = new HazardRecord;
  r->inUse.store(true, std::memory_order_relaxed);
  HazardRecord* head = g_records.load(std::memory_order_relaxed);
  do {
    r->next = head;
  } while (!g_records.compare_exchange_weak(head, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

thread_local HazardRecord* t_record = nullptr;
thread_local bool t_exiting = false;

// Gives the thread's record back when the thread ends.
struct RecordRelease {
  ~RecordRelease() {
    t_exiting = true;
    if (HazardRecord* r = t_record) {
      t_record = nullptr;
      r->deferred.reset();
      r->depth = 0;
      r->hazard.store(nullptr, std::memory_order_release);
      r->inUse.store(false, std::memory_order_release);
    }
  }
};
thread_local RecordRelease t_release;

HazardRecord* threadRecord() {
  if (HazardRecord* r = t_record) [[likely]]
    return r;
  if (t_exiting) return nullptr;
  (void)&t_release;  // registers the release at thread exit
  t_record = acquireRecord();
  return t_record;
}

// Waits until no other thread runs an event through `impl`.  Returns false when
// the calling thread itself is inside an event on it (the caller must then let
// the thread release the table when its outermost event returns).
bool waitUntilUnused(LogContextImpl* impl) {
  if (!impl) return true;
  HazardRecord* own = t_record;
  bool ownUse = false;
  for (HazardRecord* r = g_records.load(std::memory_order_seq_cst); r; r = r->next) {
    if (r == own) {
      ownUse = r->depth > 0 && r->hazard.load(std::memory_order_relaxed) == impl;
      continue;
    }
    while (r->hazard.load(std::memory_order_seq_cst) == impl) std::this_thread::yield();
  }
  return !ownUse;
}

// Drops a replaced context once no emitter can still be inside its table.
void retire(std::shared_ptr<LogContext> old, LogContextImpl* replacement) {
  LogContextImpl* impl = getImpl(old);
  if (!impl || impl == replacement) return;
  if (!waitUntilUnused(impl)) {
    t_record->deferred = std::move(old);
    return;
  }
  old.reset();
}

struct Manager {
  std::mutex lock;
  std::shared_ptr<LogContext> current;          // guarded by lock
  std::atomic<bool> swapping{false};            // replacing, or torn down for good
  std::atomic<LogContextImpl*> fast{nullptr};   // current's table; written under lock
};

std::atomic<Manager*> g_manager{nullptr};
std::mutex g_createMutex;
std::atomic<bool> g_creationMayWait{true};
thread_local bool t_creating = false;

std::atomic<LoggerNodeSinkForUrl> g_sinkForUrl{nullptr};
std::atomic<LoggerNodeSinkEmbedded> g_sinkEmbedded{nullptr};

void teardown() {
  Manager* m = g_manager.load(std::memory_order_acquire);
  if (!m) return;
  std::shared_ptr<LogContext> old;
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->swapping.store(true);
    old = std::move(m->current);
    m->current.reset();
    m->fast.store(nullptr);
  }
  if (LogContextImpl* impl = getImpl(old)) impl->Invalidate();
  retire(std::move(old), nullptr);
}

// Tears the default context down at process exit; events emitted after that
// find no table and are dropped.
struct Teardown {
  ~Teardown() { teardown(); }
};

std::unique_ptr<LogContextImpl> makeProviderImpl(LogProvider provider) {
  switch (provider) {
    case LogProvider::EventLibrary:
    case LogProvider::Lttng:
      return std::make_unique<LogContextEventsImpl>("QZEvents");
    case LogProvider::Url:
      if (auto f = g_sinkForUrl.load()) return f(GetLogUrl());
      return nullptr;
    case LogProvider::Embedded:
      if (auto f = g_sinkEmbedded.load()) return f(GetLogLevel(), std::string());
      return nullptr;
    default:
      return nullptr;
  }
}

// Creates the manager and the provider's default context.  With `mayDrop`, a
// thread that finds another one building a logger-node sink does not wait for
// it (that sink starts nodes whose threads may emit) and gets null; a thread
// that emits while it builds the sink itself always gets null.
Manager* createManager(bool mayDrop) {
  if (t_creating) return nullptr;
  std::unique_lock<std::mutex> g(g_createMutex, std::try_to_lock);
  if (!g.owns_lock()) {
    if (mayDrop && !g_creationMayWait.load()) return nullptr;
    g.lock();
  }
  if (Manager* m = g_manager.load(std::memory_order_acquire)) return m;
  const LogProvider provider = GetLogProvider();
  g_creationMayWait.store(provider != LogProvider::Url && provider != LogProvider::Embedded);
  t_creating = true;
  std::unique_ptr<LogContextImpl> impl = makeProviderImpl(provider);
  t_creating = false;
  auto* m = new Manager;  // lives to the end of the process: late readers still find it
  m->fast.store(impl.get());
  m->current = std::make_shared<LogContext>(std::move(impl));
  static Teardown atExit;
  g_manager.store(m, std::memory_order_release);
  return m;
}

Manager* manager(bool mayDrop) {
  if (Manager* m = g_manager.load(std::memory_order_acquire)) [[likely]]
    return m;
  return createManager(mayDrop);
}

}  // namespace

LogContext::~LogContext() = default;

LogContextImpl* getImpl(const std::shared_ptr<LogContext>& context) { return context ? context->Impl() : nullptr; }

std::shared_ptr<LogContext> LogContext::GetOrCreateDefaultLogContext() {
  Manager* m = manager(true);
  if (!m || m->swapping.load()) return nullptr;
  std::lock_guard<std::mutex> g(m->lock);
  return m->current;
}

std::shared_ptr<LogContext> LogContext::GetDefaultLogContext() {
  Manager* m = g_manager.load(std::memory_order_acquire);
  if (!m || m->swapping.load()) return nullptr;
  std::lock_guard<std::mutex> g(m->lock);
  return m->current;
}

void LogContext::SetDefaultLogContext(const std::shared_ptr<LogContext>& context) {
  Manager* m = manager(false);
  if (!m) return;  // called by a sink while it is being built as the default
  std::shared_ptr<LogContext> old;
  LogContextImpl* impl = getImpl(context);
  {
    std::lock_guard<std::mutex> g(m->lock);
    if (m->swapping.load()) return;  // torn down at process exit: stays so
    m->swapping.store(true);
    old = std::move(m->current);
    m->current = context;
    m->fast.store(impl);
    m->swapping.store(false);
  }
  retire(std::move(old), impl);
}

void RegisterLoggerNodeSinks(LoggerNodeSinkForUrl forUrl, LoggerNodeSinkEmbedded embedded) {
  g_sinkForUrl.store(forUrl);
  g_sinkEmbedded.store(embedded);
}

LogEventScope::LogEventScope() {
  HazardRecord* r = threadRecord();
  if (!r) [[unlikely]] {
    // The thread is ending: no announcement slot, hold a reference instead.
    held_ = LogContext::GetOrCreateDefaultLogContext();
    impl_ = getImpl(held_);
    return;
  }
  record_ = r;
  if (r->depth++ > 0) {
    impl_ = r->hazard.load(std::memory_order_relaxed);
    return;
  }
  Manager* m = manager(true);
  if (!m) return;
  LogContextImpl* p = m->fast.load(std::memory_order_acquire);
  for (;;) {
    r->hazard.store(p, std::memory_order_seq_cst);
    LogContextImpl* q = m->fast.load(std::memory_order_seq_cst);
    if (q == p) break;
    p = q;
  }
  impl_ = p;
}

LogEventScope::~LogEventScope() {
  auto* r = static_cast<HazardRecord*>(record_);
  if (!r) return;
  if (--r->depth == 0) {
    r->hazard.store(nullptr, std::memory_order_release);
    if (r->deferred) [[unlikely]]
      r->deferred.reset();
  }
}

}  // namespace QZ
