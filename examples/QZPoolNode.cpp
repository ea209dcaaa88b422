// QZPoolNode: a server node of a pool, or a client node that finds a node of
// a pool through its hypervisor and sends it a request.
//
//   QZPoolNode serve <pool> [-name text]
//   QZPoolNode ask <pool> <text> [-count n] [-timeout seconds]
//
// Both reach the hypervisor at QZ_HYPERVISOR_PORT.  The server answers each
// text with "<name> got <text>" (the name defaults to pool:pid) and runs
// until its hypervisor stops; the text "hold" is never answered (the node
// keeps handling it until the process ends).  The client selects a node of
// the pool, sends the text and prints the answer, n times over, each time
// through a new selection.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "foundation/QZResult.h"
#include "foundation/binary/QZStringView.h"
#include "foundation/header/QZMessage.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZNodeId.h"
#include "runtime/context/QZContext.h"
#include "runtime/node/QZNode.h"
#include "runtime/node/QZNodesLauncher.h"
#include "runtime/pools/QZCriterion.h"
#include "runtime/pools/QZNodePool.h"

namespace {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kUsage = 1;        // wrong arguments, or no hypervisor to register with
constexpr int kNotSelected = 2;  // no node of the pool within the time-out
constexpr int kNoAnswer = 3;     // the request failed: the chosen node went away

int usage() {
  std::cerr << "Usage:\n"
               "  QZPoolNode serve <pool> [-name text]\n"
               "    Run a node of the pool that answers each text with \"<name> got <text>\".\n"
               "  QZPoolNode ask <pool> <text> [-count n] [-timeout seconds]\n"
               "    Select a node of the pool through the hypervisor, send it the text and print the answer;\n"
               "    n times, each through a new selection (default 1); wait at most the time-out for a node\n"
               "    (default 10 s).\n"
               "Both reach the hypervisor at QZ_HYPERVISOR_PORT.\n"
               "Exit status: 0 done, 1 wrong arguments or no hypervisor, 2 no node selected in time,\n"
               "3 the request got no answer.\n";
  return kUsage;
}

// The value after option `name`, or `fallback` when the option is absent.
const char* option(int argc, char** argv, int from, const char* name, const char* fallback) {
  for (int i = from; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

class Server : public QZ::Node {
 public:
  Server(const char* pool, std::string name) : QZ::Node(pool), name_(std::move(name)) {}

  int OnText(const QZ::StringView& message, QZ::Channel& channel) override {
    const std::string text = message.ToString();
    if (text == "hold") {
      std::cerr << "Holding a request" << std::endl;
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return channel.AnswerText(QZ::Message(name_ + " got " + text));
  }
  void OnHypervisorConnect() override {
    std::cerr << "Serving pool '" << GetPoolName().CastToCharPtr() << "' as '" << name_ << "'" << std::endl;
  }

 private:
  const std::string name_;
};

int serve(const char* pool, const std::string& name) {
  QZ::Context context;
  QZ::NodesLauncher launcher(context);
  auto* server = new Server(pool, name);
  if (!launcher.Launch(*server)) {
    std::cerr << "ERROR: the node of pool '" << pool << "' did not start" << std::endl;
    return kUsage;
  }
  // Runs until the hypervisor stops it.
  launcher.WaitAll();
  return kOk;
}

// Keeps the last answer its requests got.
class Client : public QZ::Node {
 public:
  Client() : QZ::Node("qzpoolnode.client") {}

  int OnText(const QZ::StringView& message, QZ::Channel&) override {
    std::lock_guard<std::mutex> g(mutex_);
    answer_ = message.ToString();
    return 0;
  }
  std::string TakeAnswer() {
    std::lock_guard<std::mutex> g(mutex_);
    return std::exchange(answer_, std::string());
  }

 private:
  std::mutex mutex_;
  std::string answer_;  // written on the compute thread, taken by main
};

// Waits until the pending handle is connected (true) or closed (false).
bool waitSelected(QZ::NodeId& id) {
  std::mutex mutex;
  std::condition_variable changed;
  id.OnStatusChange([&](const QZ::NodeId&, const QZ::StringView&) {
    std::lock_guard<std::mutex> g(mutex);
    changed.notify_all();
  });
  std::unique_lock<std::mutex> g(mutex);
  // The wake-up also comes every 100 ms, for a change made before the callback was set.
  while (id.GetStatus() == 0) changed.wait_for(g, std::chrono::milliseconds(100));
  g.unlock();
  id.UnregisterOnStatusChange();
  return id.GetStatus() == 1;
}

int ask(const char* pool, const std::string& text, int count, int timeout) {
  QZ::Context context;
  QZ::NodesLauncher launcher(context);
  auto* client = new Client();
  if (!launcher.Launch(*client)) {
    std::cerr << "ERROR: the client node did not start" << std::endl;
    return kUsage;
  }
  QZ::NodePool nodes;
  int status = client->Connect(pool, nodes) == S_OK ? kOk : kUsage;
  if (status == kOk) std::cerr << "Selecting a node of pool '" << pool << "'" << std::endl;
  for (int n = 0; n < count && status == kOk; ++n) {
    QZ::NodeId id;
    if (nodes.Select(id, QZ::Criterion::Timeout(timeout)) != S_OK || !waitSelected(id)) {
      std::cerr << "ERROR: no node of pool '" << pool << "' was selected" << std::endl;
      status = kNotSelected;
      break;
    }
    if (client->SendTextAndWait(id, QZ::Message(text)) != S_OK) {
      std::cerr << "ERROR: the request to pool '" << pool << "' got no answer" << std::endl;
      status = kNoAnswer;
      break;
    }
    std::cout << client->TakeAnswer() << std::endl;
    id.Close();
  }
  client->Stop();
  launcher.WaitAll();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "serve") == 0) {
    const std::string byPid = std::string(argv[2]) + ":" + std::to_string(::getpid());
    return serve(argv[2], option(argc, argv, 3, "-name", byPid.c_str()));
  }
  if (argc >= 4 && std::strcmp(argv[1], "ask") == 0) {
    const int count = std::atoi(option(argc, argv, 4, "-count", "1"));
    const int timeout = std::atoi(option(argc, argv, 4, "-timeout", "10"));
    if (count < 1 || timeout < 1) return usage();
    return ask(argv[2], argv[3], count, timeout);
  }
  return usage();
}
