// QZPoolNode: a server node of a pool, or a client node that finds a node of
// a pool through its hypervisor and sends it a request.
//
//   QZPoolNode serve <pool> [-name text]
//   QZPoolNode ask <pool> <text> [-count n] [-timeout seconds]
//
// Both reach the hypervisor at QZ_HYPERVISOR_PORT.  The server answers each
// text with "<name> got <text>" (the name defaults to pool:pid) and runs
// until its hypervisor stops, saying why it ends; the text "hold" is never
// answered (it shows what a client's time-out does), and the server goes on
// serving.  The client selects a node of the pool, sends the text and prints
// the answer, n times over, each time through a new selection, waiting at
// most the time-out for a node and as long again for each answer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include <vector>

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

// The usage, on standard error after a mistake, on standard output on request.
int usage(std::ostream& out = std::cerr) {
  out << "Usage:\n"
               "  QZPoolNode serve <pool> [-name text]\n"
               "    Run a node of the pool that answers each text with \"<name> got <text>\";\n"
               "    the text \"hold\" gets no answer.\n"
               "  QZPoolNode ask <pool> <text> [-count n] [-timeout seconds]\n"
               "    Select a node of the pool through the hypervisor, send it the text and print the answer;\n"
               "    n times, each through a new selection (default 1); wait at most the time-out for a node\n"
               "    and as long again for each answer (default 10 s).\n"
               "Both reach the hypervisor at QZ_HYPERVISOR_PORT.\n"
               "Exit status: 0 done, 1 wrong arguments or no hypervisor, 2 no node selected in time,\n"
               "3 the request got no answer.\n";
  return kUsage;
}

// One line that says what is wrong with the command line, then the usage.
int wrongArguments(const std::string& what) {
  std::cerr << "ERROR: " << what << "\n";
  return usage();
}

// The options of a command line: each known option with its value, from
// argument `from` on.  False, after saying why, for anything else.
bool readOptions(int argc, char** argv, int from, std::initializer_list<const char*> known,
                 std::vector<std::pair<std::string, std::string>>& out) {
  for (int i = from; i < argc; ++i) {
    const std::string name = argv[i];
    bool isKnown = false;
    for (const char* k : known) isKnown = isKnown || name == k;
    if (!isKnown) {
      wrongArguments(name[0] == '-' ? "unknown option '" + name + "'" : "unexpected argument '" + name + "'");
      return false;
    }
    if (i + 1 >= argc) {
      wrongArguments("the option " + name + " needs a value");
      return false;
    }
    out.emplace_back(name, argv[++i]);
  }
  return true;
}

// A whole number of at least 1, or 0 after saying what is wrong.
int positive(const std::string& option, const std::string& value) {
  char* end = nullptr;
  const long n = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < 1 || n > 1000000) {
    wrongArguments(option + " must be a whole number from 1 to 1000000, found '" + value + "'");
    return 0;
  }
  return static_cast<int>(n);
}

// The pool name is used as given; an empty one or one of the framework's
// own ("qz.") names no pool a user can serve or ask.
bool checkPool(const std::string& pool) {
  if (pool.empty()) {
    wrongArguments("the pool name is empty");
    return false;
  }
  if (pool.rfind("qz.", 0) == 0) {
    wrongArguments("the pool name '" + pool + "' begins with \"qz.\", which the framework keeps for its own pools");
    return false;
  }
  return true;
}

// Why a node could not start: no hypervisor to register with, said in the
// words of the variable that names it.
void explainNoHypervisor(const char* what) {
  const char* port = std::getenv("QZ_HYPERVISOR_PORT");
  if (!port || !*port) {
    std::cerr << "ERROR: QZ_HYPERVISOR_PORT is not set: export QZ_HYPERVISOR_PORT=<the port of a running "
                 "hypervisor>\n";
    return;
  }
  std::cerr << "ERROR: " << what << " did not start: no hypervisor answers at QZ_HYPERVISOR_PORT=" << port
            << " (start one with QZHypervisor start, or fix the port)\n";
}

// Set when the hypervisor announced its stop (compute thread), read by main
// once the node has ended.
std::atomic<bool> hypervisorStopping{false};

class Server : public QZ::Node {
 public:
  Server(const char* pool, std::string name) : QZ::Node(pool), name_(std::move(name)) {}

  int OnText(const QZ::StringView& message, QZ::Channel& channel) override {
    const std::string text = message.ToString();
    if (text == "hold") {
      // Never answered: a request ends when the last copy of its channel
      // goes, so a copy is kept until the node ends.  The client's time-out
      // (or its lost connection) ends the request first.
      std::cerr << "Holding a request" << std::endl;
      held_.push_back(channel);
      return 0;
    }
    return channel.AnswerText(QZ::Message(name_ + " got " + text));
  }
  void OnHypervisorConnect() override {
    std::cerr << "Serving pool '" << GetPoolName().CastToCharPtr() << "' as '" << name_ << "'" << std::endl;
  }
  int OnHypervisorStopping(const QZ::StoppingInfos& infos) override {
    hypervisorStopping.store(true);
    return QZ::Node::OnHypervisorStopping(infos);
  }

 private:
  const std::string name_;
  std::vector<QZ::Channel> held_;  // compute thread
};

int serve(const char* pool, const std::string& name) {
  QZ::Context context;
  QZ::NodesLauncher launcher(context);
  auto* server = new Server(pool, name);
  if (!launcher.Launch(*server)) {
    explainNoHypervisor(("the node of pool '" + std::string(pool) + "'").c_str());
    return kUsage;
  }
  // Runs until the hypervisor stops it, or until it loses its hypervisor.
  launcher.WaitAll();
  if (hypervisorStopping.load())
    std::cerr << "The hypervisor stopped: '" << name << "' stops serving pool '" << pool << "'" << std::endl;
  else
    std::cerr << "The hypervisor went away (its connection closed): '" << name << "' stops serving pool '" << pool << "'"
              << std::endl;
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

// The hypervisor ends a selection at its time-out, checked at its loop;
// the client waits this much longer at most, in case no word ever comes
// (its hypervisor went without one).
constexpr int kSelectionGraceSeconds = 10;

// Waits until the pending handle is connected (true) or closed (false), or
// for timeoutSeconds and the grace (false: the handle is closed).
bool waitSelected(QZ::NodeId& id, int timeoutSeconds) {
  std::mutex mutex;
  std::condition_variable changed;
  id.OnStatusChange([&](const QZ::NodeId&, const QZ::StringView&) {
    std::lock_guard<std::mutex> g(mutex);
    changed.notify_all();
  });
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(timeoutSeconds, 0) + kSelectionGraceSeconds);
  std::unique_lock<std::mutex> g(mutex);
  // The wake-up also comes every 100 ms, for a change made before the callback was set.
  while (id.GetStatus() == 0 && std::chrono::steady_clock::now() < deadline)
    changed.wait_for(g, std::chrono::milliseconds(100));
  g.unlock();
  id.UnregisterOnStatusChange();
  if (id.GetStatus() == 0) id.Close();
  return id.GetStatus() == 1;
}

int ask(const char* pool, const std::string& text, int count, int timeout) {
  QZ::Context context;
  QZ::NodesLauncher launcher(context);
  auto* client = new Client();
  if (!launcher.Launch(*client)) {
    explainNoHypervisor("the client node");
    return kUsage;
  }
  QZ::NodePool nodes;
  int status = client->Connect(pool, nodes) == S_OK ? kOk : kUsage;
  if (status == kOk) std::cerr << "Selecting a node of pool '" << pool << "'" << std::endl;
  for (int n = 0; n < count && status == kOk; ++n) {
    QZ::NodeId id;
    if (nodes.Select(id, QZ::Criterion::Timeout(timeout)) != S_OK || !waitSelected(id, timeout)) {
      std::cerr << "ERROR: no node of pool '" << pool << "' was selected" << std::endl;
      status = kNotSelected;
      break;
    }
    const int sent = client->SendTextAndWaitWithTimeout(id, QZ::Message(text), timeout * 1000);
    if (sent != S_OK) {
      std::cerr << "ERROR: the request to pool '" << pool << "' got no answer";
      if (sent == E_ABORT) std::cerr << " within " << timeout << " s (-timeout)";
      std::cerr << std::endl;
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
  const std::string command = argc >= 2 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    usage(std::cout);
    return kOk;
  }
  std::vector<std::pair<std::string, std::string>> options;
  if (command == "serve") {
    if (argc < 3) return wrongArguments("serve needs a pool name");
    if (!checkPool(argv[2]) || !readOptions(argc, argv, 3, {"-name"}, options)) return kUsage;
    std::string name = std::string(argv[2]) + ":" + std::to_string(::getpid());
    for (const auto& [option, value] : options) name = value;
    return serve(argv[2], name);
  }
  if (command == "ask") {
    if (argc < 4) return wrongArguments("ask needs a pool name and a text");
    if (!checkPool(argv[2]) || !readOptions(argc, argv, 4, {"-count", "-timeout"}, options)) return kUsage;
    int count = 1, timeout = 10;
    for (const auto& [option, value] : options) {
      int& target = option == "-count" ? count : timeout;
      target = positive(option, value);
      if (target == 0) return kUsage;
    }
    return ask(argv[2], argv[3], count, timeout);
  }
  return command.empty() ? usage() : wrongArguments("unknown command '" + command + "' (serve or ask)");
}
