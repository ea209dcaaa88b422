// A hypervisor whose compute thread is the test thread, and graph nodes on
// clients whose transports keep every message the hypervisor writes to them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/header/QZHeader.h"
#include "foundation/header/QZMessage.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "hypervisor/graph/QZGraphNode.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/channels/QZClient.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/engine/QZDelayedEvents.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/engine/QZInputs.h"
#include "runtime/results/QZResults.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZOutputs.h"

namespace QZTest {

// Keeps the text of every message written to it.  A local one stands for a
// process of this host running as the test's own user, or as peerUid.
class RecordingIPC : public QZ::IPC {
 public:
  RecordingIPC(bool local, bool webSocket, int peerUid = static_cast<int>(::geteuid()))
      : local_(local), webSocket_(webSocket), peerUid_(peerUid) {}
  bool Send(QZ::Output& output) override {
    std::lock_guard<std::mutex> g(mutex_);
    texts_.emplace_back(static_cast<const char*>(output.body.GetData()), output.body.GetSize());
    headers_.push_back(output.header);
    return true;
  }
  bool IsLocal() const override { return local_; }
  int GetPeerUid() const override { return local_ ? peerUid_ : -1; }
  bool IsWebSocket() const override { return webSocket_; }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mutex_);
    headers_.clear();
    return std::move(texts_);
  }
  // The same with the header of each message.
  std::vector<std::pair<std::uint64_t, std::string>> TakeWithHeaders() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::pair<std::uint64_t, std::string>> kept;
    for (std::size_t i = 0; i < texts_.size(); ++i) kept.emplace_back(headers_[i], std::move(texts_[i]));
    texts_.clear();
    headers_.clear();
    return kept;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
  std::vector<std::uint64_t> headers_;  // one per text
  bool local_, webSocket_;
  int peerUid_;
};

class GraphFixture {
 public:
  GraphFixture() : errors_(context_) {}

  // A hypervisor with the settings of text (a version-2 file without the
  // version key), not running: the test thread plays its compute thread.
  // Called again, it replaces the hypervisor and the fixture's vertices.
  QZ::HypervisorInterpreter& Make(const std::string& text = "") {
    const std::string file = "{\"hypervisorSettingsVersion\":2" + (text.empty() ? "" : "," + text) + "}";
    QZ::HypervisorSettings settings;
    EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(folder_.Write("s.json", file), &context_)) << file;
    // A test may start over with a new hypervisor: the former one goes first.
    owned_.clear();
    hypervisor_.reset();
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(context_, QZ::getImpl(settings));
    EXPECT_NE(hypervisor_->GetInterpreter(), nullptr) << file;
    return *hypervisor_->GetInterpreter();
  }
  QZ::HypervisorInterpreter& Interpreter() { return *hypervisor_->GetInterpreter(); }
  QZ::HypervisorSettingsImpl& Settings() { return Interpreter().GetSettings(); }
  QZ::Engine& Engine() { return Interpreter().GetEngine(); }

  // A client of id, with a recording transport.
  QZ::Client MakeClient(int id, bool local = true, bool webSocket = false, int hypervisorIndex = 0) {
    return MakeClientOf(new RecordingIPC(local, webSocket), id, hypervisorIndex);
  }
  // A socket peer of this host whose process runs as the user uid.
  QZ::Client MakeLocalClientOfUser(int id, int uid) { return MakeClientOf(new RecordingIPC(true, false, uid), id); }
  QZ::Client MakeClientOf(RecordingIPC* ipc, int id, int hypervisorIndex = 0) {
    QZ::Client client(QZ::ClientId::From(hypervisorIndex, id), ipc);
    transports_.push_back({client, ipc});
    return client;
  }
  // A linked hypervisor (host:port, "other":7000 unless given) entered in the
  // table of the hypervisor that Make() made, bound to a client of its own
  // with a recording transport; its index in the table in index.
  QZ::Client MakeLink(int& index, const std::string& host = "other", unsigned port = 7000) {
    QZ::HypervisorsInfo& table = Interpreter().GetHypervisors();
    index = table.Add(QZ::HypervisorIdentifier(host, port, QZ::NodeUid()), nullptr, "", "", -1, false);
    const QZ::Client link = MakeClient(-2, false, false, index);
    JSON::JIStream empty;
    empty.Parse("{}", false);
    table.SetHypervisor(index, link, empty, QZ::NodeUid());
    return link;
  }
  // A local vertex from a "createNode"-like object, owned by the fixture.
  QZ::GraphNode& Local(int id, const std::string& message, QZ::ProcessInfo process = QZ::ProcessInfo(),
                       const QZ::Criterion& criterion = QZ::Criterion()) {
    JSON::JIStream m;
    m.Parse(message.c_str(), false);
    owned_.push_back(
        std::make_unique<QZ::GraphNode>(Engine(), MakeClient(id), m, context_, Settings(), criterion, process));
    return *owned_.back();
  }
  // A distant vertex (client of hypervisor index 1) from its full form.
  QZ::GraphNode& Distant(int id, const std::string& message) {
    JSON::JIStream m;
    m.Parse(message.c_str(), false);
    owned_.push_back(
        std::make_unique<QZ::GraphNode>(Engine(), MakeClient(id, false, false, 1), m, context_, Settings()));
    return *owned_.back();
  }

  // Writes what the engine queued and gives the texts that reached client.
  std::vector<std::string> Sent(const QZ::Client& client) {
    Engine().GetOutputs().Send(-1, nullptr);
    for (auto& t : transports_)
      if (t.client == client) return t.ipc->Take();
    return {};
  }
  // The same with the header of each.
  std::vector<std::pair<std::uint64_t, std::string>> SentWithHeaders(const QZ::Client& client) {
    Engine().GetOutputs().Send(-1, nullptr);
    for (auto& t : transports_)
      if (t.client == client) return t.ipc->TakeWithHeaders();
    return {};
  }
  // The messages of client whose "_" is key, parsed.
  std::vector<JSON::JIStream> SentWithKey(const QZ::Client& client, const std::string& key) {
    std::vector<JSON::JIStream> found;
    for (const std::string& text : Sent(client)) {
      JSON::JIStream m;
      if (m.Parse(text.c_str(), false) && m.ReadStringView("_").ToString() == key) found.push_back(m);
    }
    return found;
  }
  // Plays the hypervisor's compute thread for inputs that other threads
  // queue (ended children, answers): handles them, due timers fired at
  // once when fireTimers, until done or ms pass.
  bool Pump(const std::function<bool()>& done, int ms = 5000, bool fireTimers = false) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (fireTimers) Engine().GetDelayedEvents().Push(QZ::getCurrentTime() + 3600, Engine(), Interpreter());
      if (QZ::Input* input = Engine().Pop(false)) {
        QZ::Channel none;
        if (QZ::Header::type(input->header) == kResultsJoin && input->client->IsInternal())
          QZ::runQueuedJoin(input->body);  // the end of a request's answers
        else
          Interpreter().OnText(0, input->client,
                               QZ::StringView(static_cast<const char*>(input->body.GetData()), input->body.GetSize()),
                               none);
        delete input;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }
  // Answers every "dispatch" forwarded to link as a linked hypervisor
  // would, so that nothing waits for it; how many there were.
  // toLink (when given) gets everything else sent to link.
  int AnswerForwards(const QZ::Client& link, std::vector<std::string>* toLink = nullptr,
                     const char* answer = "dispatchSuccess") {
    int forwards = 0;
    for (const auto& [header, forwarded] : SentWithHeaders(link)) {
      if (forwarded.find(R"("_":"dispatch")") == std::string::npos) {
        if (toLink) toLink->push_back(forwarded);
        continue;
      }
      ++forwards;
      const int request = QZ::Header::id(header);
      Engine().PushInput(link, QZ::toHeader(false, request, 4), QZ::Message(answer), nullptr, nullptr);
      Engine().PushInput(link, QZ::toHeader(true, request, 5), QZ::Binary(), nullptr, nullptr);
      for (int i = 0; i < 10 && Engine().Callback(Interpreter()).treated; ++i) {
      }
    }
    return forwards;
  }
  static constexpr int kResultsJoin = 6;  // the input type of a receiver's end
  void DropSent() {
    Engine().GetOutputs().Send(-1, nullptr);
    for (auto& t : transports_) t.ipc->Take();
  }

 protected:
  struct Transport {
    QZ::Client client;
    RecordingIPC* ipc;
  };
  QZ::NoHypervisorContextImpl context_;
  PublishedErrors errors_;
  TempFolder folder_;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
  std::vector<Transport> transports_;
  std::vector<std::unique_ptr<QZ::GraphNode>> owned_;  // destroyed before the hypervisor
};

}  // namespace QZTest
