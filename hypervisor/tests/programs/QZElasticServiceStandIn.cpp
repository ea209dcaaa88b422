// A scripted stand-in for the elastic-scalability service, started by a
// hypervisor under the service's program name:
//
//   <name> <identifier | group_VM0> <launcher pid> <section arguments...> <settings file>
//
// It registers in the service pool the first argument names, writes every
// text it receives as one line to the file QZ_ELASTIC_STANDIN_LOG (its own
// command line first), answers "status?", and after the first "load!"
// reports one scaling operation and one error.  It ends when the
// hypervisor's client closes its connection.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodeSettings.h"
#include "runtime/node/QZNodesLauncher.h"

namespace {

std::mutex logMutex;

void logLine(const std::string& line) {
  const char* path = std::getenv("QZ_ELASTIC_STANDIN_LOG");
  if (!path) return;
  std::lock_guard<std::mutex> g(logMutex);
  std::ofstream(path, std::ios::app) << line << std::endl;
}

class StandIn : public QZ::Node {
 public:
  StandIn(const std::string& pool, const QZ::NodeSettings& settings) : QZ::Node(pool.c_str(), settings) {}

  int OnText(const QZ::StringView& message, QZ::Channel& channel) override {
    const std::string text = message.ToString();
    logLine(text);
    if (text.find("\"status?\"") != std::string::npos)
      return channel.AnswerText(QZ::Message("{\"_\":\"elasticScalabilityAnswer\",\"responsive\":true}"));
    if (text.find("\"load!\"") != std::string::npos && !reported_.exchange(true)) {
      const QZ::NodeId client = channel.ToNodeId();
      SendText(client, QZ::Message("{\"_\":\"requestScalability\",\"requestTime\":1.5,\"diff\":1,"
                                   "\"vmInstanceId\":\"vm-1\"}"));
      SendText(client, QZ::Message("{\"_\":\"infoScalability\",\"responseTime\":2.5}"));
      SendText(client, QZ::Message("{\"_\":\"publishError\",\"message\":\"Too many failed attempts\","
                                   "\"fromZEVuzuvivUzavarezozo\":true}"));
    }
    return S_OK;
  }
  void OnNodeDisconnect(const QZ::ChannelId&) override {
    logLine("disconnected");
    Stop();
  }

 private:
  std::atomic<bool> reported_{false};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  std::string line = "args:";
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  logLine(line);
  std::string identifier = argv[1];
  const std::string vmSuffix = "_VM0";
  const bool byConnection =
      identifier.size() > vmSuffix.size() && identifier.compare(identifier.size() - vmSuffix.size(), vmSuffix.size(), vmSuffix) == 0;
  const std::string group = byConnection ? identifier.substr(0, identifier.size() - vmSuffix.size()) : identifier;
  QZ::NodeSettings settings;
  if (!byConnection) settings.SetIdentifier(identifier.c_str());
  QZ::Context context;
  QZ::NodesLauncher launcher(context);
  auto* node = new StandIn("rw_elasticscalability" + group, settings);
  if (!launcher.Launch(*node)) return 1;
  launcher.WaitAll();
  return 0;
}
