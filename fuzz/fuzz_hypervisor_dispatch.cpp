// Text and binary messages of any sender to the hypervisor's dispatch.  The
// first byte picks the sender (the hypervisor's own engine, a local peer, a
// remote socket peer, a granted peer, a WebSocket client) and whether
// authentication is on; the rest is the message.  With bit 0x20 the next
// byte picks one of the keys that only the hypervisor's own engine sends
// (start-up, periodic work, timers, close) and the rest becomes its fields.
// No crash, no hang, no publication about a peer's message repeats the
// message, and no peer's message schedules work or stops the hypervisor.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/json/QZJOStream.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/transport/QZOutputs.h"
#include "tests/fixtures/QZRemotePeer.h"

namespace {

struct Published {
  std::vector<std::string> lines;
};

constexpr const char* kOwnKeys[] = {"init",         "loop",          "pingNode",          "close",
                                    "checkTimeout", "checkProcess",  "checkReverseProxyTimeout",
                                    "processEnd",   "timeoutForStop",    "stopDelayed",
                                    "stopTimeout",  "maxFreezeDelay", "authTimeout",      "registryTimeout",
                                    "doScaling",    "rollingUpgradeScale", "rejectUnauthenticatedByTimeout",
                                    "getSimulLoad!", "authenticationAnswer", "registryAnswer", "redispatch"};

// One of the own engine's keys, with the fuzzer's bytes as its fields.
std::string ownKeyMessage(const std::uint8_t* data, std::size_t size) {
  JSON::JOStream message;
  message.Add("_", kOwnKeys[data[0] % (sizeof kOwnKeys / sizeof kOwnKeys[0])]);
  if (size >= 5) message.Add("id", static_cast<int>(data[1] | data[2] << 8 | data[3] << 16 | data[4] << 24));
  if (size >= 6) message.Add("expected", static_cast<double>(data[5]));
  message.Add("pid", 1);
  message.Add("data", QZ::StringView(reinterpret_cast<const char*>(data), size));
  return message.ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static QZ::NoHypervisorContextImpl context;
  static Published published;
  static bool registered = false;
  if (!registered) {
    context.RegisterErrors(
        [](const QZ::StringView&, const QZ::StringView& message) { published.lines.push_back(message.ToString()); });
    registered = true;
  }
  published.lines.clear();

  const std::uint8_t selector = data[0];
  const bool ownKey = (selector & 0x20) && size >= 2;
  const std::string text = ownKey ? ownKeyMessage(data + 1, size - 1)
                                  : std::string(reinterpret_cast<const char*>(data) + 1, size - 1);

  QZ::HypervisorSettings settings;
  QZ::HypervisorSettingsImpl& s = *QZ::getImpl(settings);
  if (selector & 0x80) {
    auto auth = std::make_shared<QZ::AuthenticationSettingsImpl>();
    auth->tollbayURL = "https://cas.example/cas";
    s.AddAuthentication(auth);
  }
  QZ::ConnectorComposite connectors;
  QZ::Outputs outputs(false);
  QZ::Engine* engine = new QZ::Engine(connectors, outputs, false, std::string());
  {
    QZ::HypervisorInterpreter hypervisor(context, s, *engine, connectors);
    QZ::Client from;
    switch (selector % 5) {
      case 0: from = QZ::Client::Internal(); break;
      case 1: from = QZ::Client(QZ::ClientId::From(0, 1), new QZ::LocalIPC()); break;
      case 2: from = QZ::Client(QZ::ClientId::From(0, 2), new QZTest::RemoteIPC(false)); break;
      case 3:
        from = QZ::Client(QZ::ClientId::From(0, 3), new QZTest::RemoteIPC(false));
        from->Grant();
        break;
      default: from = QZ::Client(QZ::ClientId::From(0, 4), new QZTest::RemoteIPC(true)); break;
    }
    QZ::Channel channel;
    const std::size_t scheduled = engine->GetDelayedEvents().Size();
    if (selector & 0x40) {
      QZ::Binary body;
      if (!text.empty()) {
        char* copy = new char[text.size()];
        std::copy(text.begin(), text.end(), copy);
        body = QZ::Binary(copy, text.size(), [](void* p) { delete[] static_cast<char*>(p); });
      }
      hypervisor.OnBinary(0, from, body, channel);
    } else {
      hypervisor.OnText(0, from, QZ::StringView(text), channel);
    }
    if (!from->IsInternal() && text.size() > 80)
      for (const std::string& line : published.lines)
        if (line.find(text) != std::string::npos) __builtin_trap();
    // What only the own engine sends never acts for a peer.
    if (ownKey && !from->IsInternal() && !(selector & 0x40) &&
        (engine->GetDelayedEvents().Size() > scheduled || hypervisor.IsStopping()))
      __builtin_trap();
  }
  engine->Release();
  return 0;
}
