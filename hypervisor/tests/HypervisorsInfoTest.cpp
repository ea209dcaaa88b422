// The table of linked hypervisors: entries and their indexes, lookups that
// skip dead links, load figures, monitoring users from many threads, link
// liveness and the messages the table sends.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/process/QZHypervisor.h"
#include "hypervisor/settings/QZHypervisorSettings.h"
#include "hypervisor/tests/LinkRecorder.h"
#include "hypervisor/tests/SettingsFixture.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/engine/QZEngine.h"
#include "runtime/transport/QZConnector.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/tests/NodeTestSupport.h"
#include "runtime/transport/QZOutputs.h"

namespace {

using QZ::HypervisorIdentifier;
using QZ::HypervisorsInfo;
using QZ::LoadInfo;

using QZTest::parseJson;
using LinkIPC = QZTest::KeepingLinkIPC;

// Leaves the node uid at its default, so identifiers built by separate calls with the same host
// and port compare equal; the lookups below rely on that.
HypervisorIdentifier id(const char* host, unsigned port) { return HypervisorIdentifier(host, port, QZ::NodeUid()); }

// A table with this hypervisor bound as entry 0, as the interpreter builds it.
void addSelf(HypervisorsInfo& table, const QZ::Client& internal, const std::string& group = "") {
  // Must be the first Add on an empty table: it then gets index 0, and the tests hard-code 1, 2
  // and 3 for the hypervisors added after it.
  table.Add(id("self", 1), nullptr, group, "vm-0", 0, false);
  // Binding the internal client is what makes entry 0 count. An entry that was added but not bound
  // stays out of Size and FindInfo.
  table.SetHypervisor(0, internal, parseJson("{}"), QZ::NodeUid());
}

// Adds, binds and removes entries while collecting the monitor's messages, to show that an index
// belongs to one hypervisor for the life of the table, even once that hypervisor has gone.
TEST(HypervisorsInfoTest, IndexesAreStableAndNeverReused) {
  HypervisorsInfo table;
  std::vector<std::string> monitored;
  const auto monitor = [&](const std::string& text) { monitored.push_back(text); };
  QZ::Client internal = QZ::Client::Internal();
  EXPECT_EQ(table.Add(id("self", 1), monitor, "", "", -1, false), 0);
  table.SetHypervisor(0, internal, parseJson("{}"), QZ::NodeUid());
  EXPECT_TRUE(monitored.empty());  // entry 0 is not news

  // The ids 5 and 6 differ on purpose from the indexes 1 and 2, so the check on a->Get() below can
  // tell that binding rewrote the client's id.
  QZ::Client a(QZ::ClientId::From(5, 9), nullptr), b(QZ::ClientId::From(6, 9), nullptr);
  EXPECT_EQ(table.Add(id("ha", 2), monitor, "", "", -1, false), 1);
  // The same host and port again: the known index 1 comes back and no second entry is made,
  // although group and instance number differ.
  EXPECT_EQ(table.Add(id("ha", 2), monitor, "other", "", 3, false), 1);
  EXPECT_EQ(table.Add(id("hb", 3), monitor, "", "", -1, false), 2);
  // The JSON given at binding is read as the link's load, which is how cpuLoad 0.25 reaches
  // FindInfo.
  table.SetHypervisor(1, a, parseJson(R"({"cpuLoad":0.25})"), QZ::NodeUid());
  table.SetHypervisor(2, b, parseJson("{}"), QZ::NodeUid());
  EXPECT_EQ(a->Get(), QZ::ClientId::From(1, -2));  // bound as the link of hypervisor 1
  EXPECT_EQ(table.FindInfo(id("ha", 2)).load.cpuLoad, 0.25);
  // Three adds since entry 0 but two messages: adding ha:2 again is not announced.
  ASSERT_EQ(monitored.size(), 2u);
  EXPECT_EQ(monitored[0], "New connection to hypervisor ha:2");

  table.Remove(QZ::Client(), monitor);  // held by no entry: nothing
  EXPECT_EQ(monitored.size(), 2u);
  table.Remove(b, monitor);
  EXPECT_EQ(monitored.back(), "DISCONNECTED from hypervisor hb:3");
  EXPECT_EQ(table.FindIndex("hb", 3), -1);
  // Index 2 is free since hb:3 left, yet the newcomer gets 3. Client ids carry the index of their
  // hypervisor, so reusing 2 would attribute ids of the old hypervisor's nodes to the new one.
  EXPECT_EQ(table.Add(id("hc", 4), monitor, "", "", -1, false), 3);
  EXPECT_EQ(table.FindByIndex(1), id("ha", 2));
  EXPECT_EQ(table.FindByClient(a), id("ha", 2));
  EXPECT_EQ(table.Find(id("ha", 2)), a);
}

// Splits the lookups in two: Exists, FindByIndex and FindByInstanceId see an entry as soon as it
// is added, while FindInfo, Size, FillLinks and the upgrade list wait for a bound link.
TEST(HypervisorsInfoTest, EntriesWithoutAValidLinkAreSkippedButKnown) {
  HypervisorsInfo table;
  QZ::Client internal = QZ::Client::Internal();
  addSelf(table, internal, "g");
  table.Add(id("pending", 7), nullptr, "g", "vm-7", 7, false);  // its link is not bound yet
  EXPECT_TRUE(table.Exists(id("pending", 7)));
  EXPECT_EQ(table.FindByIndex(1), id("pending", 7));
  // A miss is reported as an entry with a default identifier, so callers must compare the
  // identifier to know whether something was found.
  EXPECT_EQ(table.FindInfo(id("pending", 7)).identifier, HypervisorIdentifier());
  EXPECT_EQ(table.FindByInstanceId("vm-7").index, 1);
  EXPECT_EQ(table.FindByInstanceId("vm-9").identifier, HypervisorIdentifier());
  EXPECT_EQ(table.Size(""), 1);
  EXPECT_EQ(table.Size("g"), 1);
  EXPECT_EQ(table.Size("h"), 0);
  std::vector<JSON::JOStream> links;
  // Entry 0 is bound and still not listed: a hypervisor does not report itself among its links.
  table.FillLinks(links);
  EXPECT_TRUE(links.empty());
  std::vector<int> ports;
  EXPECT_TRUE(table.GetVMsForRollingUpgrade("g", "v2", ports, true).size() == 1u);  // only this one is linked
}

// The first part of a node's client id is the index of its hypervisor, 0 for the local one, and
// UpdateNbNodes uses it to choose the entry whose count changes.
TEST(HypervisorsInfoTest, NodeCountsGoToTheHypervisorOfEachNode) {
  HypervisorsInfo table;
  QZ::Client internal = QZ::Client::Internal();
  addSelf(table, internal);
  table.Add(id("ha", 2), nullptr, "", "", -1, false);
  QZ::Client link(QZ::ClientId::From(0, 0), nullptr);
  table.SetHypervisor(1, link, parseJson("{}"), QZ::NodeUid());
  table.UpdateNbNodes(QZ::Client(QZ::ClientId::From(0, 12), nullptr), 1);  // a local node
  table.UpdateNbNodes(QZ::Client(QZ::ClientId::From(1, 40), nullptr), 1);  // a node of hypervisor 1
  table.UpdateNbNodes(QZ::Client(QZ::ClientId::From(1, 41), nullptr), 1);
  // Takes back node 41, so hypervisor 1 ends at 1 + 1 - 1 = 1 while the local count stays at its
  // own 1.
  table.UpdateNbNodes(QZ::Client(QZ::ClientId::From(1, 41), nullptr), -1);
  EXPECT_EQ(table.FindInfo(id("self", 1)).nbNodes, 1);
  EXPECT_EQ(table.FindInfo(id("ha", 2)).nbNodes, 1);
}

TEST(HypervisorsInfoTest, LoadFigures) {
  const LoadInfo read(parseJson(R"({"cpuLoad":1.5,"availableMemory":1000,"totalMemory":4000,"hasNodes":true,)"
                            R"("nodesLoadPerPool":[{"pool":"b","nodesLoad":0.5},{"pool":"a","nodesLoad":0.25}]})"));
  JSON::JOStream written;
  read.Serialize(written);
  // Keys come out in alphabetical order and pools sorted by name, though "b" was read first, so an
  // exact text comparison is stable. Fields absent from the input appear with their defaults.
  EXPECT_EQ(written.ToString(),
            R"({"availableMemory":1000,"cpuLoad":1.5,"freeze":false,"hasNodes":true,"hypervisorLoad":0,)"
            R"("nodesLoad":0,"nodesLoadPerPool":[{"nodesLoad":0.25,"pool":"a"},{"nodesLoad":0.5,"pool":"b"}],)"
            R"("podDefVersion":"","totalMemory":4000})");
  // The percentage is (total - available + extra) / total, kept within 0 to 100. With 1000 of 4000
  // available, 3000 are used, so 75; an extra 1000 gives 100, and an extra 5000 would give 200 but
  // is capped at 100.
  struct Case {
    std::uint32_t available, total, extra;
    double percent;
  } cases[] = {
      {1000, 4000, 0, 75.0}, {1000, 4000, 1000, 100.0}, {1000, 4000, 5000, 100.0},
      {0, 0, 0, 0.0},        {0, 0, 512, 0.0},          {5000, 4000, 0, 0.0},  // unknown or inconsistent totals
  };
  for (const Case& c : cases) {
    LoadInfo load;
    load.availableMemory = c.available;
    load.totalMemory = c.total;
    EXPECT_EQ(load.GetRamPercent(c.extra), c.percent) << c.available << "/" << c.total << "+" << c.extra;
  }

  QZ::HypervisorInfo entry;
  EXPECT_EQ(entry.GetGpuPercent(100), 100.0);  // no GPU memory at all
  // estimatedMemory counts as already used: asking for 100 more gives (100 + 100) / 1000, so 20,
  // and asking for 900 fills the GPU.
  entry.probes = parseJson(R"({"gpu":{"estimatedMemory":100,"totalMemory":1000}})");
  // A request for no GPU memory yields 0, not the 10 percent already in use.
  EXPECT_EQ(entry.GetGpuPercent(0), 0.0);
  EXPECT_EQ(entry.GetGpuPercent(100), 20.0);
  EXPECT_EQ(entry.GetGpuPercent(900), 100.0);

  JSON::JOStream form;
  // An entry read from JSON belongs to no table yet: its index is -1 and its client is an invalid
  // one that can still be queried.
  QZ::HypervisorInfo described = QZ::HypervisorInfo::UnSerialize(
      parseJson(R"({"hostname":"h","port":4,"group":"g","vmInstanceId":"vm","vmInstanceNumber":2})"));
  EXPECT_EQ(described.index, -1);
  EXPECT_FALSE(described.client->IsValid());
  described.Serialize(form);
  EXPECT_EQ(QZ::HypervisorInfo::UnSerialize(parseJson(form.ToString())).vmInstanceNumber, 2);
}

// Builds this hypervisor plus vm-1 and vm-2 in group "g" and vm-3 in another group, then checks
// who is reported, who may be scaled in and who needs upgrading.
TEST(HypervisorsInfoTest, GroupLoadReportAndRollingUpgrade) {
  HypervisorsInfo table;
  QZ::Client internal = QZ::Client::Internal();
  addSelf(table, internal, "g");
  // 500 available of 1000 gives the ramPercent of 50 expected for entry 0 below.
  table.UpdateInfo(LoadInfo(0.5, 500, 1000, 0.1, 0.2, {{"p", 0.3}}, false, false, "v1"));
  // One client per link, since binding writes the entry's index into the client's id.
  QZ::Client links[3] = {QZ::Client(QZ::ClientId::From(0, 0), nullptr), QZ::Client(QZ::ClientId::From(0, 0), nullptr),
                         QZ::Client(QZ::ClientId::From(0, 0), nullptr)};
  const char* groups[3] = {"g", "g", "other"};
  for (int i = 0; i < 3; ++i) {
    table.Add(id("h", 10 + i), nullptr, groups[i], "vm-" + std::to_string(i + 1), i + 1, false);
    // Only vm-2 (i == 1) hosts nodes and runs v2, which makes it the one of the group that can
    // neither be scaled in nor needs the upgrade.
    table.SetHypervisor(i + 1, links[i],
                        parseJson(i == 1 ? R"({"hasNodes":true,"podDefVersion":"v2"})" : R"({"podDefVersion":"v1"})"),
                        QZ::NodeUid());
  }
  JSON::JOStream report;
  // The second argument is the number of hypervisors the group must keep; 0 sets no floor, so
  // having no nodes is enough to be allowed to go. The group is that of entry 0.
  table.SerializeComputeLoadWithGroup(report, 0, false);
  const JSON::JIStream r = parseJson(report.ToString());
  EXPECT_EQ(r.ReadDoubles("cpuLoad").size(), 3u);  // this one and the two of its group
  EXPECT_EQ(r.ReadDoubles("ramPercent")[0], 50.0);
  const std::vector<JSON::JIStream> vms = r.ReadObjects("vmInstanceId");
  ASSERT_EQ(vms.size(), 3u);
  EXPECT_TRUE(vms[0].ReadBoolean("canScalein"));  // without nodes, entry 0 included
  EXPECT_FALSE(vms[2].ReadBoolean("canScalein"));
  EXPECT_EQ(r.ReadObjects("nodesLoadPerPool").size(), 1u);
  EXPECT_EQ(r.ReadStringViews("probes").size(), 3u);

  // Not enough responding hypervisors of the group to lose one.
  JSON::JOStream strict;
  // Three respond and three must stay, so none may leave, with or without nodes.
  table.SerializeComputeLoadWithGroup(strict, 3, false);
  for (const JSON::JIStream& vm : parseJson(strict.ToString()).ReadObjects("vmInstanceId"))
    EXPECT_FALSE(vm.ReadBoolean("canScalein"));
  JSON::JOStream enough;
  // Three respond and two must stay, so one may leave. Once there is a floor, the reporting
  // hypervisor does not offer itself, and vm-1 is the candidate.
  table.SerializeComputeLoadWithGroup(enough, 2, false);
  const auto scaled = parseJson(enough.ToString()).ReadObjects("vmInstanceId");
  EXPECT_FALSE(scaled[0].ReadBoolean("canScalein"));  // this hypervisor itself
  EXPECT_TRUE(scaled[1].ReadBoolean("canScalein"));

  std::vector<int> ports;
  // The order of the result is not fixed, so the loop below checks that each port still sits
  // beside its own VM: port 1 belongs to vm-0.
  const std::vector<std::string> vmsToUpgrade = table.GetVMsForRollingUpgrade("g", "v2", ports, true);
  ASSERT_EQ(vmsToUpgrade.size(), 2u);  // this one (v1) and vm-1 (v1); vm-2 is already at v2
  ASSERT_EQ(ports.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(ports[i] == 1, vmsToUpgrade[i] == "vm-0");  // same permutation
  EXPECT_TRUE(table.GetVMsForRollingUpgrade("", "v2", ports, false).empty());
}

TEST(HypervisorsInfoTest, MonitoringUsersMatchPatternsOfEveryEntry) {
  HypervisorsInfo table;
  QZ::Client internal = QZ::Client::Internal();
  addSelf(table, internal);
  table.SetMonitoringUsers({"admin"});
  // Patterns ignore case, "*" matches a run of characters and "?" exactly one, hence x1 passes and
  // x12 does not.
  table.AddMonitoringUsers(parseJson(R"({"users":["ops-*","ops-*","x?"]})"));
  EXPECT_TRUE(table.IsAuthorizedForMonitoring("OPS-Alice"));
  EXPECT_TRUE(table.IsAuthorizedForMonitoring("x1"));
  EXPECT_FALSE(table.IsAuthorizedForMonitoring("x12"));
  // Removal goes by the text of the pattern, not by what it matches. One removal clears "ops-*"
  // although it was added twice, and an unknown name is ignored.
  table.RemoveMonitoringUsers(parseJson(R"({"users":["ops-*","nobody"]})"));
  EXPECT_FALSE(table.IsAuthorizedForMonitoring("ops-alice"));
  JSON::JOStream users;
  table.SerializeMonitoringUsers(users);
  EXPECT_EQ(users.ToString(), R"({"monitoringUsers":["admin","x?"]})");

  // A linked hypervisor's users count too, once its "infos" carried them.
  table.Add(id("ha", 2), nullptr, "", "", -1, false);
  QZ::Client link(QZ::ClientId::From(0, 0), nullptr);
  table.SetHypervisor(1, link, parseJson("{}"), QZ::NodeUid());
  QZ::NoHypervisorContextImpl context;
  QZ::Outputs outputs;
  QZ::ConnectorComposite connectors;
  QZ::Engine* engine = new QZ::Engine(connectors, outputs, false, std::string());
  table.UpdateInfo(*engine, link, parseJson(R"({"fromLoop":true,"monitoringUsers":["far-[ab]"],"cpuLoad":2})"));
  EXPECT_TRUE(table.IsAuthorizedForMonitoring("far-b"));
  table.UpdateInfo(*engine, link, parseJson(R"({"fromLoop":true,"probes":{"x":1}})"));  // users unchanged
  EXPECT_TRUE(table.IsAuthorizedForMonitoring("far-a"));
  // The second "infos" had no cpuLoad, so the 2 from the first is gone: the load is replaced as a
  // whole, whereas a missing monitoringUsers keeps the earlier list.
  EXPECT_EQ(table.FindInfo(id("ha", 2)).load.cpuLoad, 0.0);
  EXPECT_EQ(table.FindInfo(id("ha", 2)).probes.ReadInteger("x"), 1);
  engine->Stop();
  engine->Release();
}

// Gives each test a hypervisor with a real interpreter and engine. Members are destroyed in
// reverse order, so hypervisor_ must stay declared last, and context_ before errors_, which is
// built from it.
class RunningTableTest : public ::testing::Test {
 protected:
  RunningTableTest() : context_(std::make_unique<QZ::ContextImpl>("")), errors_(*context_) {}
  // A hypervisor; not started, the test thread plays its compute thread.
  QZ::HypervisorImpl& Start(bool run = true) {
    QZ::HypervisorSettings settings;
    EXPECT_TRUE(QZ::getImpl(settings)->LoadFromFile(
        folder_.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true}})"),
        context_.get()));
    hypervisor_ = std::make_unique<QZ::HypervisorImpl>(*context_, QZ::getImpl(settings));
    int port = -1;
    if (run) {
      EXPECT_EQ(hypervisor_->Start(port), 0);
    }
    return *hypervisor_;
  }
  // Waits until the link received n messages.
  static std::vector<std::string> SentTo(LinkIPC& link, std::size_t n) {
    // A timeout is not reported here: the caller gets whatever arrived and its own check on the
    // count or content fails.
    QZTest::eventually([&] { return link.Sent().size() >= n; });
    return link.Sent();
  }

  std::unique_ptr<QZ::ContextImpl> context_;
  QZTest::PublishedErrors errors_;
  QZTest::TempFolder folder_;
  std::unique_ptr<QZ::HypervisorImpl> hypervisor_;
};

TEST_F(RunningTableTest, SendsCarryTheReceiversIndex) {
  QZ::HypervisorImpl& h = Start();
  HypervisorsInfo& table = h.GetInterpreter()->GetHypervisors();
  QZ::Engine& engine = h.GetInterpreter()->GetEngine();
  auto* ipcA = new LinkIPC;
  auto* ipcB = new LinkIPC;
  QZ::Client a(QZ::ClientId::From(0, 0), ipcA), b(QZ::ClientId::From(0, 0), ipcB);
  table.Add(id("ha", 2), nullptr, "g1", "", -1, false);
  table.Add(id("hb", 3), nullptr, "g2", "", -1, false);
  table.SetHypervisor(1, a, parseJson("{}"), QZ::NodeUid());
  table.SetHypervisor(2, b, parseJson("{}"), QZ::NodeUid());

  JSON::JOStream hello;
  hello.Add("_", "hello");
  table.SendText(engine, hello);
  // Each receiver gets its own copy of the message, with distantId set to its index in this table.
  EXPECT_EQ(SentTo(*ipcA, 1).at(0), R"({"_":"hello","distantId":1})");
  EXPECT_EQ(SentTo(*ipcB, 1).at(0), R"({"_":"hello","distantId":2})");
  // False tells the caller that no link belongs to the group, so nothing was sent.
  EXPECT_FALSE(table.SendTextToGroup(engine, hello, "g3"));
  EXPECT_TRUE(table.SendTextToGroup(engine, hello, "g2"));
  EXPECT_EQ(SentTo(*ipcB, 2).size(), 2u);
  EXPECT_EQ(ipcA->Sent().size(), 1u);

  // An "infos" of the loop from a hypervisor the table does not know.
  auto* ipcC = new LinkIPC;
  QZ::Client stranger(QZ::ClientId::From(0, 77), ipcC);
  // Without fromLoop the stranger's message draws no answer; with it, the next one is told to
  // remove its link. The single message expected below proves both.
  table.UpdateInfo(engine, stranger, parseJson(R"({"_":"infos","repair":true})"));
  table.UpdateInfo(engine, stranger, parseJson(R"({"_":"infos","fromLoop":true})"));
  EXPECT_EQ(SentTo(*ipcC, 1), std::vector<std::string>{R"({"_":"removeLink"})"});
  EXPECT_EQ(h.GetInterpreter()->GetHypervisors().Size(""), 3);
  h.Stop(QZ::StopOptions());
}

TEST_F(RunningTableTest, SilentLinksAreReportedOnceAndAgainWhenBack) {
  // Not started, so no loop of its own calls CheckHypervisors and the counts of reports and pings
  // are exact.
  QZ::HypervisorImpl& h = Start(false);
  QZ::HypervisorInterpreter& interpreter = *h.GetInterpreter();
  HypervisorsInfo& table = interpreter.GetHypervisors();
  auto* ipc = new LinkIPC;
  QZ::Client link(QZ::ClientId::From(0, 0), ipc);
  table.Add(id("ha", 2), nullptr, "", "", -1, false);
  table.SetHypervisor(1, link, parseJson("{}"), QZ::NodeUid());

  // The time is passed in, so silences of 89 and 95.5 seconds are tested without waiting. The
  // first is tolerated, the second reported as 95, with the fraction dropped.
  const double now = 10000.0;
  table.CheckHypervisors(interpreter.GetEngine(), now, interpreter);  // no pong yet: not held against it
  EXPECT_FALSE(errors_.Has("Hypervisor ha:2"));
  ipc->SetLastPong(now - 89.0);
  table.CheckHypervisors(interpreter.GetEngine(), now, interpreter);
  EXPECT_FALSE(errors_.Has("Hypervisor ha:2"));
  ipc->SetLastPong(now - 95.5);
  table.CheckHypervisors(interpreter.GetEngine(), now, interpreter);
  table.CheckHypervisors(interpreter.GetEngine(), now, interpreter);
  std::size_t reports = 0;
  for (const std::string& line : errors_.Lines())
    reports += line.find("Hypervisor ha:2 is not responding since 95 seconds") != std::string::npos;
  EXPECT_EQ(reports, 1u);
  EXPECT_FALSE(table.FindInfo(id("ha", 2)).responding);
  ipc->SetLastPong(now - 1.0);
  table.CheckHypervisors(interpreter.GetEngine(), now, interpreter);
  EXPECT_TRUE(errors_.Has("Hypervisor ha:2 is responsive again"));
  // One ping for each of the five checks, silent or not: a link marked as not responding must
  // still be pinged to have a chance to come back.
  EXPECT_EQ(ipc->pings_.load(), 5);
}

TEST_F(RunningTableTest, LocalMessagesChangeUsersAndTellTheNextLoop) {
  QZ::HypervisorImpl& h = Start(false);
  QZ::HypervisorInterpreter& interpreter = *h.GetInterpreter();
  // Plays a message from the local side: index 0 with the internal client, and an empty channel as
  // no answer is read.
  const auto send = [&](const std::string& text) {
    QZ::Channel none;
    interpreter.OnText(0, QZ::Client::Internal(), QZ::StringView(text), none);
  };
  EXPECT_EQ(h.AddMonitoringUsers({"direct"}), 0);  // a direct call is not news for linked hypervisors
  EXPECT_FALSE(interpreter.MonitoringUsersChanged());
  send(R"({"_":"addMonitoringUsers","users":["ops-*"]})");
  EXPECT_TRUE(interpreter.MonitoringUsersChanged());
  EXPECT_TRUE(interpreter.GetHypervisors().IsAuthorizedForMonitoring("ops-7"));
  // Also removes "direct", which came through the direct call: both ways of adding feed the same
  // list.
  send(R"({"_":"removeMonitoringUsers","users":["ops-*","direct"]})");
  EXPECT_FALSE(interpreter.GetHypervisors().IsAuthorizedForMonitoring("ops-7"));
  EXPECT_FALSE(interpreter.GetHypervisors().IsAuthorizedForMonitoring("direct"));
}

// Monitoring users change from other threads while the hypervisor's loop
// refreshes the table and its graph: one lock order, no race.
TEST_F(RunningTableTest, MonitoringUsersChangeFromAnyThread) {
  // Set before Start, so the loop runs at the quick pace that lets the 1.2 second sleep below
  // cover several rounds.
  QZTest::ScopedEnv fastLoop("ZXQTR_PID", std::to_string(QZ::getPid()));
  QZ::HypervisorImpl& h = Start();
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it; h and done may be references since the
    // threads are joined before either goes away. Each thread has its own user, so none removes
    // another's.
    threads.emplace_back([&h, &done, t] {
      const std::string user = "user" + std::to_string(t);
      while (!done.load()) {
        EXPECT_EQ(h.AddMonitoringUsers({user}), 0);
        h.GetInterpreter()->GetHypervisors().IsAuthorizedForMonitoring(user);
        EXPECT_EQ(h.RemoveMonitoringUsers({user}), 0);
      }
    });
  }
  QZ::sleep(1200);  // a few loops at the test launcher's pace
  // Must come before the joins, as the threads loop until they see it. Each round ends with a
  // removal, so no "user" name is left afterwards.
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(h.AddMonitoringUsers({"ops-*"}), 0);
  HypervisorsInfo& table = h.GetInterpreter()->GetHypervisors();
  EXPECT_TRUE(table.IsAuthorizedForMonitoring("ops-1"));
  EXPECT_FALSE(table.IsAuthorizedForMonitoring("user0"));
  h.Stop(QZ::StopOptions());
  // The loop stored this machine's memory as its own load.
  EXPECT_GT(table.FindInfo(h.GetInterpreter()->GetIdentifier()).load.totalMemory, 0u);
}

}  // namespace
