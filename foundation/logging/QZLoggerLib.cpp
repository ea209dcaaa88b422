#include "foundation/logging/QZLoggerLib.h"

#include "foundation/logging/QZLogContext.h"

namespace QZ {
namespace {

// Calls slot I of the default context's table, when there is one and the
// slot is filled, with the arguments unchanged.
template <std::size_t I, class... A>
inline void emit(A... args) {
  LogEventScope scope;
  if (LogContextImpl* impl = scope.Impl()) {
    const auto& slot = impl->Slot<I>();
    if (slot) slot(args...);
  }
}

}  // namespace

#define QZ_X(slot, entry, prov, ev, lvl, fields, line)               \
  void LoggerLib::entry(QZ_EVENT_MAP(QZ_EVENT_FIELD_PARAM, fields)) { \
    emit<slot>(QZ_EVENT_MAP(QZ_EVENT_FIELD_NAME, fields));            \
  }
QZ_EVENT_CATALOGUE(QZ_X)
#undef QZ_X

void LoggerLib::Flush() {
  if (LogContextImpl* impl = getImpl(LogContext::GetDefaultLogContext())) impl->Flush();
}

void LoggerLib::Sync() {
  if (LogContextImpl* impl = getImpl(LogContext::GetDefaultLogContext())) impl->Sync();
}

void LoggerLib::Finish() {
  SetLogProvider(LogProvider::Off);
  std::shared_ptr<LogContext> last = LogContext::GetDefaultLogContext();
  LogContext::SetDefaultLogContext(nullptr);
  last.reset();
}

}  // namespace QZ
