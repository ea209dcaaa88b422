/*
 * Turns typed calls from the program into catalogue events. A call first asks logOff() and returns
 * before any text is built; otherwise its strings become plain pointers for the matching LoggerLib
 * emitter. These pointers may refer to temporaries, so an emitter can rely on them only until it
 * returns. Free texts of the hypervisor, store, authentication and node events pass through
 * CleanText first, and tags are serialised by TagsText. The select request, pending, resolved and
 * unresolved events go to a Trace instead when the caller gives one.
 */
#include "foundation/logging/QZLog.h"

#include <cstring>

#include "foundation/binary/QZBinary.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/logging/QZLoggerLib.h"
#include "foundation/tracing/QZTrace.h"
#include "foundation/tracing/QZTraceContext.h"

namespace QZ {
namespace {

// A free text on its way to an event: the caller's text when it holds no
// line break, else a cleaned copy.
class CleanText {
 public:
  // Keeps a pointer to the caller's string, so that string must outlive this object. The usual
  // case, a text without line breaks, costs two scans and no allocation.
  explicit CleanText(const std::string& text) : text_(&text) {
    if (std::memchr(text.data(), '\n', text.size()) || std::memchr(text.data(), '\r', text.size())) {
      copy_ = text;
      sanitize(copy_);
      // From here on the object points into itself, so a copied object would still refer to the
      // first one's copy_. Use it as a local or a temporary, as the callers here do.
      text_ = &copy_;
    }
  }
  // The pointer lasts as long as this object. In emitter(CleanText(text).c_str()) the temporary
  // lives to the end of the full expression, which is after the emitter has returned.
  const char* c_str() const { return text_->c_str(); }

 private:
  const std::string* text_;
  std::string copy_;
};

// The key of a login that carries a secret never reaches an event.
const char* maskedKey(Log::LoginByType kind, const std::string& key) {
  return kind == Log::Password ? key.c_str() : "**";
}

using LinkEmitter = void (*)(const char*, unsigned int, const char*, unsigned int, const char*);

void hypervisorLink(LinkEmitter emitter, const HypervisorIdentifier& from, const HypervisorIdentifier& to) {
  if (logOff()) return;
  // Kept in a named string because its c_str() is needed during the call. Only the target is sent
  // in its string form, as the event's message; the source appears as host and port.
  const std::string target = to.Stringify();
  emitter(from.GetHostname().c_str(), from.GetPort(), to.GetHostname().c_str(), to.GetPort(), target.c_str());
}

using SubscribeEmitter = void (*)(const char*, const char*, const char*, const char*);

void subscription(SubscribeEmitter emitter, const TraceContext& context, const std::string& pool) {
  if (logOff()) return;
  // Each subscribe or unsubscribe event gets a newly generated id as its traceid, while the
  // context's id goes out as parent_traceid. The id is a local so that data() stays valid during
  // the call.
  const TraceId id{TraceId::generate{}};
  CleanText cleanPool(pool);
  emitter(id.data(), TraceContextImpl::GetData(context), TraceId::empty.data(), cleanPool.c_str());
}

}  // namespace

// Works in place: out never passes the reading position, so no character is overwritten before it
// has been read. "a\r\nb" becomes "a b", and a lone '\r' disappears without leaving a space.
void sanitize(std::string& text) {
  std::size_t out = 0;
  for (char c : text) {
    if (c == '\r') continue;
    text[out++] = c == '\n' ? ' ' : c;
  }
  // Cuts off the tail left behind by dropped '\r' characters; for "a\r\nb" the size goes from 4 to
  // 3.
  text.resize(out);
}

TagsText::TagsText(const JSON::JOStream& tags) {
  std::size_t n = 0;
  // The length is not kept, since the text is handed on through a plain char pointer. The
  // destructor gives the buffer back, so the object owns it from here on.
  text_ = tags.ToBuffer(n);
}

TagsText::~TagsText() { deallocateArrayChar(text_); }

// The emitter must take exactly one text. The cleaned text is a temporary that lives until the
// emitter returns.
#define QZ_LOG_TEXT_EVENT(name, emitter)         \
  void Log::name(const std::string& text) {      \
    if (logOff()) return;                        \
    LoggerLib::emitter(CleanText(text).c_str()); \
  }
// Callers see stable method names, and the versioned event behind them is chosen here:
// HypervisorFreeze emits qzHypervisorFreeze_v1. Events with further arguments, such as
// HypervisorCreation with its build number, are written out below.
QZ_LOG_TEXT_EVENT(HypervisorInfoAdd, qzHypervisorInfoAdd)
QZ_LOG_TEXT_EVENT(HypervisorInfoRemove, qzHypervisorInfoRemove)
QZ_LOG_TEXT_EVENT(HypervisorCommand, qzHypervisorCommand)
QZ_LOG_TEXT_EVENT(HypervisorDestruction, qzHypervisorDestruction)
QZ_LOG_TEXT_EVENT(HypervisorFreeze, qzHypervisorFreeze_v1)
QZ_LOG_TEXT_EVENT(HypervisorUnfreeze, qzHypervisorUnfreeze_v1)
QZ_LOG_TEXT_EVENT(StoreCreation, qzStoreCreation)
QZ_LOG_TEXT_EVENT(AuthenticationRequest, qzAuthenticationRequest)
QZ_LOG_TEXT_EVENT(AuthenticationSucceeded, qzAuthenticationSucceeded)
QZ_LOG_TEXT_EVENT(AuthenticationRejected, qzAuthenticationRejected)
QZ_LOG_TEXT_EVENT(Error, qzError)
#undef QZ_LOG_TEXT_EVENT

void Log::HypervisorCreation(const std::string& text, int buildRev) {
  if (logOff()) return;
  LoggerLib::qzHypervisorCreation_v2(CleanText(text).c_str(), buildRev);
}

void Log::CASSessionRequest(LoginByType kind, const std::string& url, const std::string& key,
                            const std::string& referer) {
  if (logOff()) return;
  const char* k = maskedKey(kind, key);
  // Each kind has its own slot, 11 to 14 in the order of the cases. There is no default, so a
  // value outside these four emits nothing.
  switch (kind) {
    case Transient: LoggerLib::qzCASSessionRequestByTransientEvent(url.c_str(), k, referer.c_str()); break;
    case Secret: LoggerLib::qzCASSessionRequestBySecretEvent(url.c_str(), k, referer.c_str()); break;
    case Cookie: LoggerLib::qzCASSessionRequestByCookieEvent(url.c_str(), k, referer.c_str()); break;
    case Password: LoggerLib::qzCASSessionRequestByPasswordEvent(url.c_str(), k, referer.c_str()); break;
  }
}

void Log::CASSessionResponse(LoginByType kind, int rc, int httpCode) {
  if (logOff()) return;
  // The same mapping for the answers, slots 15 to 18.
  switch (kind) {
    case Transient: LoggerLib::qzCASSessionResponseByTransientEvent(rc, httpCode); break;
    case Secret: LoggerLib::qzCASSessionResponseBySecretEvent(rc, httpCode); break;
    case Cookie: LoggerLib::qzCASSessionResponseByCookieEvent(rc, httpCode); break;
    case Password: LoggerLib::qzCASSessionResponseByPasswordEvent(rc, httpCode); break;
  }
}

void Log::AuthRequestUrlFromRegistry(const std::string& tenant, const std::string& service) {
  if (logOff()) return;
  LoggerLib::qzAuthRequestUrlFromRegistry(tenant.c_str(), service.c_str());
}

void Log::AuthUrlRetrievedFromRegistry(const std::string& tenant, const std::string& service,
                                       const std::string& url) {
  if (logOff()) return;
  LoggerLib::qzAuthUrlRetrievedFromRegistry(tenant.c_str(), service.c_str(), url.c_str());
}

void Log::AuthErrorFromRegistry(const std::string& tenant, const std::string& service, int httpRc,
                                const std::string& message) {
  if (logOff()) return;
  LoggerLib::qzAuthErrorFromRegistry(tenant.c_str(), service.c_str(), httpRc, message.c_str());
}

void Log::AuthNoResponseFromRegistry(const std::string& tenant, const std::string& service, int rc) {
  if (logOff()) return;
  LoggerLib::qzAuthNoResponseFromRegistry(tenant.c_str(), service.c_str(), rc);
}

void Log::NodeAutoscaled(const std::string& text, int index) {
  if (logOff()) return;
  LoggerLib::qzNodeAutoscaled(CleanText(text).c_str(), index);
}

void Log::NodeCreation(const std::string& text, int index, const std::string& uid) {
  if (logOff()) return;
  LoggerLib::qzNodeCreation(CleanText(text).c_str(), index, uid.c_str());
}

void Log::NodeDestruction(const std::string& text, int index) {
  if (logOff()) return;
  LoggerLib::qzNodeDestruction(CleanText(text).c_str(), index);
}

void Log::SelectRequest(const std::string& pool, const std::string& id, Trace* trace) {
  if (logOff()) return;
  // With a trace the event is reported through it, under a name of its own, and the return below
  // keeps slot 27 from reporting it a second time.
  if (trace) {
    const std::string message = "pool: " + pool + ", id: " + id;
    trace->Info("select_request_v2", message.c_str());
    return;
  }
  LoggerLib::qzSelectRequest_v1(pool.c_str(), id.c_str());
}

void Log::SelectPending(const std::string& pool, const std::string& id, Trace* trace) {
  if (logOff()) return;
  if (trace) {
    const std::string message = "pool: " + pool + ", id: " + id;
    trace->Info("select_pending_v2", message.c_str());
    return;
  }
  LoggerLib::qzSelectPending_v1(pool.c_str(), id.c_str());
}

void Log::SelectResolved(const std::string& pool, const std::string& id, int index, const std::string& hypervisor,
                         Trace* trace) {
  if (logOff()) return;
  if (trace) {
    // Index 2 appears as "node_index: 2", and -1 stays "-1" in this text. In the slot event below,
    // the same -1 arrives as 18446744073709551615.
    const std::string message = "pool: " + pool + ", id: " + id + ", node_index: " + std::to_string(index) +
                                ", hypervisor_identifier: " + hypervisor;
    trace->Info("select_resolved_v3", message.c_str());
    return;
  }
  // The index is widened with its sign: -1 becomes all bits set.
  LoggerLib::qzSelectResolved_v2(pool.c_str(), id.c_str(),
                                 static_cast<unsigned long long>(static_cast<long long>(index)), hypervisor.c_str());
}

void Log::SelectUnresolved(const std::string& pool, const std::string& id, const char* reason, Trace* trace) {
  if (logOff()) return;
  // Done before the branch because both paths need it: appending a null pointer to a std::string
  // is undefined, and the event expects a NUL-terminated text.
  if (!reason) reason = "";
  if (trace) {
    const std::string message = "pool: " + pool + ", id: " + id + ", reason: " + reason;
    trace->Warning("select_unresolved_v2", message.c_str());
    return;
  }
  LoggerLib::qzSelectUnresolved_v1(pool.c_str(), id.c_str(), reason);
}

void Log::CloseIdRequest(const std::string& pool, const std::string& uniqueName) {
  if (logOff()) return;
  LoggerLib::qzCloseIdRequest_v1(pool.c_str(), uniqueName.c_str());
}

void Log::CloseIdForward(const std::string& pool, const std::string& uniqueName) {
  if (logOff()) return;
  LoggerLib::qzCloseIdForward_v1(pool.c_str(), uniqueName.c_str());
}

void Log::CloseIdResolved(const std::string& pool, const std::string& uniqueName, int isClosed) {
  if (logOff()) return;
  LoggerLib::qzCloseIdResolved_v1(pool.c_str(), uniqueName.c_str(), isClosed);
}

void Log::SelectRefused(const TraceContext& context, const std::string& pool, const std::string& uniqueName,
                        const std::string& hypervisorId, const std::string& reason) {
  if (logOff()) return;
  // The context's id goes out as parent_traceid; unlike subscription(), no new trace id is made
  // here.
  LoggerLib::qzSelectRefused(TraceContextImpl::GetData(context), pool.c_str(), uniqueName.c_str(),
                             hypervisorId.c_str(), reason.c_str());
}

void Log::SelectAccepted(const TraceContext& context, const std::string& pool, const std::string& uniqueName,
                         const std::string& hypervisorId) {
  if (logOff()) return;
  LoggerLib::qzSelectAccepted(TraceContextImpl::GetData(context), pool.c_str(), uniqueName.c_str(),
                              hypervisorId.c_str());
}

void Log::ProcessConnection(const std::string& uniqueName) {
  if (logOff()) return;
  LoggerLib::qzProcessConnection(uniqueName.c_str());
}

void Log::ProcessDisconnection(const std::string& uniqueName) {
  if (logOff()) return;
  LoggerLib::qzProcessDisconnection(uniqueName.c_str());
}

void Log::Subscribe(const TraceContext& context, const std::string& pool) {
  // The emitter's address must match SubscribeEmitter exactly, four const char* in the order of
  // slot 45. The logOff() check is in the helper, before an id is generated.
  subscription(&LoggerLib::qzSubscribe, context, pool);
}

void Log::Unsubscribe(const TraceContext& context, const std::string& pool) {
  subscription(&LoggerLib::qzUnsubscribe, context, pool);
}

void Log::HypervisorLinkRequest(const HypervisorIdentifier& from, const HypervisorIdentifier& to) {
  // The four link methods differ only in the emitter; their slots 47 to 50 share one argument
  // list, so one pointer type fits them all.
  hypervisorLink(&LoggerLib::qzHypervisorLinkRequest_v2, from, to);
}

void Log::HypervisorLinkRepairRequest(const HypervisorIdentifier& from, const HypervisorIdentifier& to) {
  hypervisorLink(&LoggerLib::qzHypervisorLinkRepairRequest, from, to);
}

void Log::HypervisorLinkSucceeded(const HypervisorIdentifier& from, const HypervisorIdentifier& to) {
  hypervisorLink(&LoggerLib::qzHypervisorLinkSucceeded_v2, from, to);
}

void Log::HypervisorLinkFailed(const HypervisorIdentifier& from, const HypervisorIdentifier& to) {
  hypervisorLink(&LoggerLib::qzHypervisorLinkFailed_v2, from, to);
}

void Log::Flush() {
  if (logOff()) return;
  LoggerLib::Flush();
}

void Log::Finish() {
  if (logOff()) return;
  LoggerLib::Finish();
}

// Generates two overloads per level: one sends "" as tags, the other serialises them. The TagsText
// temporary frees its buffer only after the emitter has returned, and when logging is off the tags
// are not serialised at all.
#define QZ_LOG_USER_EVENT(name, emitter)                                                                     \
  void Log::name(const char* provider, const char* eventName, const char* message) {                         \
    if (logOff()) return;                                                                                    \
    LoggerLib::emitter(provider, eventName, message, "");                                                    \
  }                                                                                                          \
  void Log::name(const char* provider, const char* eventName, const char* message, const JSON::JOStream& tags) { \
    if (logOff()) return;                                                                                    \
    LoggerLib::emitter(provider, eventName, message, TagsText(tags).c_str());                                \
  }
// The five levels go to slots 88 to 92, whose argument lists are the same: provider, eventname,
// message, tags.
QZ_LOG_USER_EVENT(critical, usrCritical_v2)
QZ_LOG_USER_EVENT(error, usrError_v2)
QZ_LOG_USER_EVENT(warning, usrWarning_v2)
QZ_LOG_USER_EVENT(info, usrInfo_v2)
QZ_LOG_USER_EVENT(debug, usrDebug_v2)
#undef QZ_LOG_USER_EVENT

void Metric::info(const char* provider, const char* category, const char* set, const char* name, float value,
                  const char* unit, const char* period) {
  if (logOff()) return;
  // The eight arguments follow the field order of slot 99. Seven of them are const char*, so the
  // compiler does not notice two swapped texts.
  LoggerLib::rnwvMetricInfo_v1(provider, category, set, name, value, unit, period, "");
}

void Metric::info(const char* provider, const char* category, const char* set, const char* name, float value,
                  const char* unit, const char* period, const JSON::JOStream& tags) {
  if (logOff()) return;
  LoggerLib::rnwvMetricInfo_v1(provider, category, set, name, value, unit, period, TagsText(tags).c_str());
}

}  // namespace QZ
