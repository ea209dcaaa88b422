// The typed log calls through which components raise the catalogue's events.
// Each tests the log provider first and returns at once when logging is off,
// so that a switched-off call costs one atomic load; otherwise it turns its
// arguments into the event's argument list and calls the event's emitter.
// None reports anything or throws.
#pragma once

#include <string>

#include "foundation/logging/QZLogProvider.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class HypervisorIdentifier;
class Trace;
class TraceContext;

// In place: every line feed becomes a blank, every carriage return is removed.
void sanitize(std::string& text);

class Log {
 public:
  // The kind of CAS login.  Every int is a value of the type, so a kind that
  // came from outside and names none of these is handled (it logs nothing).
  enum LoginByType : int { Transient = 0, Secret = 1, Cookie = 2, Password = 3 };

  // Framework events.  Texts called `text` (and the store name) are free texts
  // cleaned with sanitize before they are passed; the caller's string is never
  // changed.
  static void HypervisorInfoAdd(const std::string& text);
  static void HypervisorInfoRemove(const std::string& text);
  static void HypervisorCommand(const std::string& text);
  static void HypervisorCreation(const std::string& text, int buildRev);
  static void HypervisorDestruction(const std::string& text);
  static void HypervisorFreeze(const std::string& text);
  static void HypervisorUnfreeze(const std::string& text);
  static void StoreCreation(const std::string& name);
  static void AuthenticationRequest(const std::string& text);
  static void AuthenticationSucceeded(const std::string& text);
  static void AuthenticationRejected(const std::string& text);
  // For the transient, secret and cookie kinds the key is a secret: the event
  // carries "**" in its place whatever the caller passes.  A kind outside 0 to
  // 3 raises nothing.
  static void CASSessionRequest(LoginByType kind, const std::string& url, const std::string& key,
                                const std::string& referer);
  static void CASSessionResponse(LoginByType kind, int rc, int httpCode);
  static void AuthRequestUrlFromRegistry(const std::string& tenant, const std::string& service);
  static void AuthUrlRetrievedFromRegistry(const std::string& tenant, const std::string& service,
                                           const std::string& url);
  static void AuthErrorFromRegistry(const std::string& tenant, const std::string& service, int httpRc,
                                    const std::string& message);
  static void AuthNoResponseFromRegistry(const std::string& tenant, const std::string& service, int rc);
  static void Error(const std::string& text);
  static void NodeAutoscaled(const std::string& text, int index);
  static void NodeCreation(const std::string& text, int index, const std::string& uid);
  static void NodeDestruction(const std::string& text, int index);
  // With a span, the selection is reported as an event of the span instead.
  static void SelectRequest(const std::string& pool, const std::string& id, Trace* trace);
  static void SelectPending(const std::string& pool, const std::string& id, Trace* trace);
  static void SelectResolved(const std::string& pool, const std::string& id, int index, const std::string& hypervisor,
                             Trace* trace);
  static void SelectUnresolved(const std::string& pool, const std::string& id, const char* reason, Trace* trace);
  static void CloseIdRequest(const std::string& pool, const std::string& uniqueName);
  static void CloseIdForward(const std::string& pool, const std::string& uniqueName);
  static void CloseIdResolved(const std::string& pool, const std::string& uniqueName, int isClosed);
  static void SelectRefused(const TraceContext& context, const std::string& pool, const std::string& uniqueName,
                            const std::string& hypervisorId, const std::string& reason);
  static void SelectAccepted(const TraceContext& context, const std::string& pool, const std::string& uniqueName,
                             const std::string& hypervisorId);
  static void ProcessConnection(const std::string& uniqueName);
  static void ProcessDisconnection(const std::string& uniqueName);
  // A new span id, the context's trace id as parent, no previous id, the pool.
  static void Subscribe(const TraceContext& context, const std::string& pool);
  static void Unsubscribe(const TraceContext& context, const std::string& pool);
  static void HypervisorLinkRequest(const HypervisorIdentifier& from, const HypervisorIdentifier& to);
  static void HypervisorLinkRepairRequest(const HypervisorIdentifier& from, const HypervisorIdentifier& to);
  static void HypervisorLinkSucceeded(const HypervisorIdentifier& from, const HypervisorIdentifier& to);
  static void HypervisorLinkFailed(const HypervisorIdentifier& from, const HypervisorIdentifier& to);
  static void Flush();
  static void Finish();

  // User events: provider and event name of the caller's choosing; tags are a
  // JSON object, passed as its compact text ("" for the forms without).
  static void critical(const char* provider, const char* eventName, const char* message);
  static void critical(const char* provider, const char* eventName, const char* message, const JSON::JOStream& tags);
  static void error(const char* provider, const char* eventName, const char* message);
  static void error(const char* provider, const char* eventName, const char* message, const JSON::JOStream& tags);
  static void warning(const char* provider, const char* eventName, const char* message);
  static void warning(const char* provider, const char* eventName, const char* message, const JSON::JOStream& tags);
  static void info(const char* provider, const char* eventName, const char* message);
  static void info(const char* provider, const char* eventName, const char* message, const JSON::JOStream& tags);
  static void debug(const char* provider, const char* eventName, const char* message);
  static void debug(const char* provider, const char* eventName, const char* message, const JSON::JOStream& tags);
};

// The metric event.
class Metric {
 public:
  static void info(const char* provider, const char* category, const char* set, const char* name, float value,
                   const char* unit, const char* period);
  static void info(const char* provider, const char* category, const char* set, const char* name, float value,
                   const char* unit, const char* period, const JSON::JOStream& tags);
};

// True when the typed log calls have nothing to do (provider 0).
inline bool logOff() { return GetLogProvider() == LogProvider::Off; }

// A JSON tag object as the compact text an event carries; lives for the call.
class TagsText {
 public:
  explicit TagsText(const JSON::JOStream& tags);
  ~TagsText();
  TagsText(const TagsText&) = delete;
  TagsText& operator=(const TagsText&) = delete;
  const char* c_str() const { return text_ ? text_ : ""; }

 private:
  char* text_ = nullptr;
};

}  // namespace QZ
