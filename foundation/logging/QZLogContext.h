// The process-wide log context: the owner of the slot table that events go
// through, created on first use from the log provider and replaceable.
#pragma once

#include <memory>
#include <string>

#include "foundation/logging/QZLogContextImpl.h"
#include "foundation/logging/QZLogProvider.h"

namespace QZ {

// Owns one slot table (or none).  Handled through std::shared_ptr only.
class LogContext {
 public:
  explicit LogContext(LogContextImpl* impl) : impl_(impl) {}
  explicit LogContext(std::unique_ptr<LogContextImpl> impl) : impl_(std::move(impl)) {}
  LogContext(const LogContext&) = delete;
  LogContext& operator=(const LogContext&) = delete;
  ~LogContext();

  LogContextImpl* Impl() const { return impl_.get(); }

  // The default context, created with the provider's slot table on the first
  // call; empty while the process is shutting down.
  static std::shared_ptr<LogContext> GetOrCreateDefaultLogContext();
  // The default context, or empty when none was created yet.  Creates nothing.
  static std::shared_ptr<LogContext> GetDefaultLogContext();
  // Replaces the default context (an empty pointer means no context).  The
  // previous one is destroyed here, once no emitter runs through it any more,
  // unless someone else still holds it.
  static void SetDefaultLogContext(const std::shared_ptr<LogContext>& context);

 private:
  std::unique_ptr<LogContextImpl> impl_;
};

// The context's slot table, or null.
LogContextImpl* getImpl(const std::shared_ptr<LogContext>& context);

// Upward hook: the logger-node layer registers how to build its event sinks
// (provider 3: a logger node at a URL; provider 4: one embedded in the
// process).  Without registration those providers get a context without slots.
using LoggerNodeSinkForUrl = std::unique_ptr<LogContextImpl> (*)(std::string url);
using LoggerNodeSinkEmbedded = std::unique_ptr<LogContextImpl> (*)(LogLevel level, const std::string& directory);
void RegisterLoggerNodeSinks(LoggerNodeSinkForUrl forUrl, LoggerNodeSinkEmbedded embedded);

// The slot table events go through for as long as the scope lives; what
// every emitter uses.  Reading it costs no lock and writes no shared memory:
// the thread announces the table it uses in a slot of its own, and whoever
// replaces the default context waits for those announcements before the old
// table may be destroyed.  Nested scopes on one thread use the outer table.
class LogEventScope {
 public:
  LogEventScope();
  ~LogEventScope();
  LogEventScope(const LogEventScope&) = delete;
  LogEventScope& operator=(const LogEventScope&) = delete;

  LogContextImpl* Impl() const { return impl_; }

 private:
  LogContextImpl* impl_ = nullptr;
  void* record_ = nullptr;               // this thread's announcement slot
  std::shared_ptr<LogContext> held_;     // used only while the thread exits
};

}  // namespace QZ
