// The grid of known links: repair back-off, stopped hypervisors, links
// forgotten after too many failed repairs, the table's view of missing
// links and disconnections, and the recognition of a repair command.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "hypervisor/grid/QZGrid.h"
#include "hypervisor/grid/QZHypervisorLinks.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/interpreter/QZHypervisorInterpreter.h"
#include "hypervisor/provisioning/QZProgramExecution.h"
#include "hypervisor/tests/LinkRecorder.h"
#include "runtime/channels/QZClient.h"
#include "runtime/process/QZProcess.h"
#include "tests/fixtures/QZRemotePeer.h"

namespace {

using QZ::Grid;
using QZ::HypervisorIdentifier;

HypervisorIdentifier id(const char* host, unsigned port) { return HypervisorIdentifier(host, port, QZ::NodeUid(nullptr)); }

using QZTest::parseJson;

std::vector<JSON::JIStream> list(const std::string& array) {
  return parseJson("{\"l\":" + array + "}").ReadObjects("l");
}

bool due(Grid& grid, const HypervisorIdentifier& identifier) {
  for (const HypervisorIdentifier& d : grid.GetLinksToRepair())
    if (d == identifier) return true;
  return false;
}

TEST(GridTest, RepairsBackOffExponentiallyAndAWorkingLinkResetsIt) {
  Grid grid;
  grid.SetExpBackoff(0.1);
  const HypervisorIdentifier b = id("10.0.0.2", 5000);
  grid.Add(b);
  // Never repaired: due at once, then not before one back-off base.
  EXPECT_TRUE(due(grid, b));
  EXPECT_FALSE(due(grid, b));
  QZ::sleep(150);
  EXPECT_TRUE(due(grid, b));

  // Two failed repairs: four bases (0.4 s) pass before the next one.
  grid.SetStatus(b, Grid::kRepairFailed);
  grid.SetStatus(b, Grid::kRepairFailed);
  EXPECT_EQ(grid.GetFailures(b), 2);
  QZ::sleep(250);
  EXPECT_FALSE(due(grid, b));
  QZ::sleep(250);
  EXPECT_TRUE(due(grid, b));
  grid.SetStatus(b, Grid::kWorking);
  EXPECT_EQ(grid.GetFailures(b), 0);

  // A status for an unknown link adds it, counting a failure only for kRepairFailed.
  grid.SetStatus(id("10.0.0.3", 5000), Grid::kRepairFailed);
  grid.SetStatus(id("10.0.0.4", 5000), Grid::kWorking);
  EXPECT_EQ(grid.GetFailures(id("10.0.0.3", 5000)), 1);
  EXPECT_EQ(grid.GetFailures(id("10.0.0.4", 5000)), 0);
}

TEST(GridTest, StoppedLinksAreNotRepairedReplaceRunningOnesAndAreForgotten) {
  Grid grid;
  grid.Add(list(R"([{"hostname":"a","port":1},{"hostname":"b","port":2},{"hostname":"a","port":1}])"));
  EXPECT_EQ(grid.Size(), 2u);

  // A stopped element replaces a running one; a running one never replaces.
  grid.AddStopped(list(R"([{"hostname":"a","port":1,"stoppedTime":1.0,"stopped":true}])"));
  EXPECT_TRUE(grid.IsStopped(id("a", 1)));
  grid.AddStopped(list(R"([{"hostname":"a","port":1,"stoppedTime":0,"stopped":false}])"));
  EXPECT_TRUE(grid.IsStopped(id("a", 1)));
  grid.Add(id("a", 1));
  EXPECT_TRUE(grid.IsStopped(id("a", 1)));
  const std::vector<HypervisorIdentifier> repaired = grid.GetLinksToRepair();
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0], id("b", 2));

  std::vector<JSON::JOStream> stopped;
  grid.SerializeStopped(stopped);
  ASSERT_EQ(stopped.size(), 1u);
  const JSON::JIStream element(stopped[0]);
  EXPECT_EQ(HypervisorIdentifier(element), id("a", 1));
  EXPECT_TRUE(element.ReadBoolean("stopped"));
  EXPECT_EQ(element.ReadDouble("stoppedTime"), 1.0);

  // Stopped long ago (stoppedTime 1) and over the repair count: dropped.
  grid.SetMaxRepairCount(6);
  for (int i = 0; i < 7; ++i) grid.SetStatus(id("c", 3), Grid::kRepairFailed);
  for (int i = 0; i < 6; ++i) grid.SetStatus(id("d", 4), Grid::kRepairFailed);
  grid.SetStopped(id("unknown", 9));
  // Only the given-up link is answered, to be said once.
  EXPECT_EQ(grid.ClearLinks(), std::vector<HypervisorIdentifier>{id("c", 3)});
  EXPECT_FALSE(grid.Find(id("a", 1)));
  EXPECT_FALSE(grid.Find(id("c", 3)));
  EXPECT_TRUE(grid.Find(id("d", 4)));
  EXPECT_TRUE(grid.Find(id("b", 2)));
  EXPECT_FALSE(grid.Find(id("unknown", 9)));
}

// A link that works again (status kWorking) ends a stop the hypervisor
// announced (a restart): it is repaired again and no longer relayed.  A
// stop relayed later by a hypervisor that has not yet relinked it is
// older than that link and changes nothing; only one seen after it does.
TEST(GridTest, AWorkingLinkEndsAStopThatOnlyALaterStopRestores) {
  const HypervisorIdentifier b = id("10.0.0.2", 5000);
  const auto relayed = [](double stoppedTime) {
    return list(R"([{"hostname":"10.0.0.2","port":5000,"stoppedTime":)" + std::to_string(stoppedTime) +
                R"(,"stopped":true}])");
  };
  const struct {
    const char* name;
    double relayedAfterWorking;  // seconds from the link seen working to the relayed stop
    bool stopped;
  } cases[] = {
      {"the former stop, relayed by a third hypervisor", -30.0, false},
      {"a stop seen after the link worked", 1.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Grid grid;
    grid.Add(b);
    grid.SetStopped(b);
    ASSERT_TRUE(grid.IsStopped(b));
    grid.SetStatus(b, Grid::kWorking);
    const double working = QZ::getCurrentTime();
    EXPECT_FALSE(grid.IsStopped(b));
    std::vector<JSON::JOStream> stopped;
    grid.SerializeStopped(stopped);
    EXPECT_TRUE(stopped.empty());
    EXPECT_TRUE(due(grid, b));

    grid.AddStopped(relayed(working + c.relayedAfterWorking));
    EXPECT_EQ(grid.IsStopped(b), c.stopped);
  }
}

// A relayed stop dated in the future is taken as seen now: it would else
// outlive its 60 s and win over every link made meanwhile.
TEST(GridTest, ARelayedStopIsNeverLaterThanNow) {
  Grid grid;
  grid.AddStopped(list(R"([{"hostname":"10.0.0.2","port":5000,"stoppedTime":1e15,"stopped":true}])"));
  std::vector<JSON::JOStream> stopped;
  grid.SerializeStopped(stopped);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_LE(JSON::JIStream(stopped[0]).ReadDouble("stoppedTime"), QZ::getCurrentTime());
}

TEST(GridTest, TheTableRepairsOnlyMissingLinksAndNamesUnwantedDisconnections) {
  QZ::HypervisorsInfo table;
  const HypervisorIdentifier own = id("10.0.0.1", 5000), b = id("10.0.0.2", 5000), c = id("10.0.0.3", 5000);
  table.Add(own, nullptr, "", "", -1, false);
  table.SetHypervisor(0, QZ::Client::Internal(), JSON::JIStream(), QZ::NodeUid(nullptr));
  table.SetExpBackoff(60.0);
  table.AddToGrid(own);

  // Only this hypervisor in the grid: nothing to repair.
  EXPECT_TRUE(table.CheckAndRepairLinks().empty());

  // b linked, c missing: only c is asked for.
  QZ::Client link(QZ::ClientId::From(0, 0), new QZTest::RemoteIPC(false));
  const int index = table.Add(b, nullptr, "", "", -1, false);
  table.SetHypervisor(index, link, JSON::JIStream(), QZ::NodeUid(nullptr));
  table.AddToGrid(list(R"([{"hostname":"10.0.0.2","port":5000},{"hostname":"10.0.0.3","port":5000}])"));
  EXPECT_EQ(table.CheckAndRepairLinks(), std::vector<HypervisorIdentifier>{c});
  // The back-off holds for every due element, linked or not.
  EXPECT_TRUE(table.CheckAndRepairLinks().empty());

  JSON::JOStream written;
  table.SerializeKnownLinks(written);
  const JSON::JIStream known(written);
  const std::vector<JSON::JIStream> links = known.ReadObjects("knownLinks");
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(HypervisorIdentifier(links[0]), own);
  EXPECT_EQ(HypervisorIdentifier(links[1]), b);
  EXPECT_TRUE(known.ReadObjects("stoppedLinks").empty());

  // A stop of a hypervisor the table does not hold changes nothing.
  table.RemoveFromGrid(c);
  EXPECT_FALSE(table.GetGrid().IsStopped(c));

  // b lost against the grid's wish, then (announced stopped) wanted.
  std::string text;
  auto monitor = [&text](const std::string& t) { text = t; };
  table.Remove(link, monitor);
  EXPECT_EQ(text, "UNWANTED DISCONNECTION from hypervisor 10.0.0.2:5000");
  table.SetHypervisor(table.Add(b, nullptr, "", "", -1, false), link, JSON::JIStream(), QZ::NodeUid(nullptr));
  table.RemoveFromGrid(b);
  EXPECT_TRUE(table.GetGrid().IsStopped(b));
  table.Remove(link, monitor);
  EXPECT_EQ(text, "DISCONNECTED from hypervisor 10.0.0.2:5000");
}

// Hypervisors only listed to a link command (one may be mistyped) are
// repaired once a link with them worked, or once a linked hypervisor or the
// grid's owner names them; until then they are never tried again.
TEST(GridTest, AListedHypervisorIsRepairedOnlyOnceALinkWithItWorked) {
  Grid grid;
  const HypervisorIdentifier listed = id("10.0.0.2", 5000), mistyped = id("10.0.0.9", 5000),
                             named = id("10.0.0.3", 5000);
  grid.Add(list(R"([{"hostname":"10.0.0.2","port":5000},{"hostname":"10.0.0.9","port":5000},)"
                R"({"hostname":"10.0.0.3","port":5000}])"),
           false);
  EXPECT_TRUE(grid.GetLinksToRepair().empty());
  grid.SetStatus(listed, Grid::kWorking);
  grid.Add(named);
  const std::vector<HypervisorIdentifier> due = grid.GetLinksToRepair();
  EXPECT_EQ(due, (std::vector<HypervisorIdentifier>{listed, named}));
  EXPECT_TRUE(grid.Find(mistyped));
}

// What a peer names enters the grid only as a host name or address and a
// port: anything else could become more than one argument of the repair
// command.  The grid is bounded.
TEST(GridTest, OnlyHostNamesAndPortsEnterTheGrid) {
  const struct {
    const char* host;
    unsigned port;
    bool kept;
  } cases[] = {
      {"x:1 -o /tmp/qz-grid-owned h", 1, false},
      {"-oops", 5000, false},
      {"host;id", 5000, false},
      {"$(id)", 5000, false},
      {"a..b", 5000, false},
      {"", 5000, false},
      {"10.0.0.2", 0, false},
      {"10.0.0.2", 70000, false},
      {"10.0.0.2", 5000, true},
      {"node-1.example.org", 65535, true},
      {"::1", 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port));
    const HypervisorIdentifier identifier = id(c.host, c.port);
    JSON::JOStream element;
    QZ::GridElement(identifier).Serialize(element);
    const std::string array = "[" + element.ToString() + "]";
    Grid added, stopped, status;
    added.Add(identifier);
    stopped.AddStopped(list(array));
    status.SetStatus(identifier, Grid::kRepairFailed);
    EXPECT_EQ(added.Find(identifier), c.kept);
    EXPECT_EQ(stopped.Find(identifier), c.kept);
    EXPECT_EQ(status.Find(identifier), c.kept);
  }

  Grid grid;
  for (unsigned port = 1; port <= Grid::kMaxElements + 10; ++port) grid.Add(id("10.0.0.2", port));
  EXPECT_EQ(grid.Size(), Grid::kMaxElements);
}

// The repair command is one argument per value, whatever a value holds, and
// is known as a repair command (its failures are expected).
TEST(GridTest, TheRepairCommandKeepsEachValueOneArgument) {
  const std::vector<std::string> arguments = {"/opt/q z/QZHypervisor", "-q", "link", "https://127.0.0.1:5000",
                                              "x:1 -o /tmp/qz-grid-owned h", "it's", "$HOME", "*", "~", "`id`", "",
                                              "-maxTries", "1", "-repair"};
  const std::string line = QZ::ProgramExecution::CommandLine(arguments);
  std::vector<std::string> words;
  ASSERT_EQ(QZ::Process::SplitCommandLine(line, words), 0) << line;
  EXPECT_EQ(words, arguments);
  EXPECT_TRUE(QZ::HypervisorInterpreter::IsRepairCommand(line));
  EXPECT_TRUE(QZ::HypervisorInterpreter::IsRepairCommand("QZHypervisor -q link 127.0.0.1:5000 10.0.0.3:5000 -maxTries 1 -repair"));
  EXPECT_FALSE(QZ::HypervisorInterpreter::IsRepairCommand("QZHypervisor -q link 127.0.0.1:5000 10.0.0.3:5000"));
}

}  // namespace
