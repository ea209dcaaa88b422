// The front end of QZHypervisor: global options and the kept command line,
// argument readers, the hypervisor list, the target address, the dispatch
// with its errors and the help.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/header/QZMessage.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "hypervisorcli/QZControllerArgs.h"
#include "hypervisorcli/QZControllerMessages.h"
#include "runtime/process/QZProcess.h"

namespace {

using QZ::ControllerArgs;
using QZ::Controller;

// Arguments as main receives them, the executable first.
class Argv {
 public:
  // The executable goes in front before a pointer is taken: inserting moves the strings and would
  // leave earlier c_str() pointers dangling. For the same reason store_ must not change
  // afterwards, and a copied Argv would still point at the strings of its source.
  explicit Argv(std::vector<std::string> args) : store_(std::move(args)) {
    store_.insert(store_.begin(), "/opt/bin/QZHypervisor");
    for (const std::string& a : store_) pointers_.push_back(a.c_str());
  }
  int Count() const { return static_cast<int>(pointers_.size()); }
  const char* const* Values() const { return pointers_.data(); }
  // The tests use the result after the temporary Argv is gone, so they rely on the words not being
  // read through these pointers later.
  ControllerArgs Parse() const { return ControllerArgs(Count(), Values()); }

 private:
  std::vector<std::string> store_;
  std::vector<const char*> pointers_;
};

// Index 0 is the command, not the executable: "stop 5000 -maxTries 3" gives stop and 5000.
std::vector<std::string> argumentsOf(const ControllerArgs& args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.Size(); ++i) out.push_back(args.GetString(i));
  return out;
}

TEST(ControllerArgsTest, GlobalOptionsAreTakenAnywhere) {
  // The kept line and the arguments are checked apart because an option may leave one and stay in
  // the other. Port -1 means none was accepted, and 20 tries that -maxTries was absent or refused.
  struct Case {
    std::vector<std::string> argv;
    std::string keptAfterExecutable;
    std::vector<std::string> arguments;
    int port, maxTries;
    std::string deploy;
    bool repairing, watchdog;
  };
  // A refused value is still consumed: after "-port -3" the port is -1 and -3 is no argument, and
  // "0" and "x1" after -maxTries both leave 20. -maxTries and -deployCanary leave the kept line
  // with their values, while -port stays there without its value. -repair and -watchdog stay in
  // the line but are no arguments, so h:1 moves up to index 2.
  const std::vector<Case> cases = {
      {{"stop", "5000", "-maxTries", "3"}, " stop 5000", {"stop", "5000"}, -1, 3, "", false, false},
      {{"authentication", "-port", "7000"}, " authentication -port", {"authentication"}, 7000, 20, "", false, false},
      {{"authentication", "-port", "-3"}, " authentication -port", {"authentication"}, -1, 20, "", false, false},
      {{"graph", "-port"}, " graph -port", {"graph"}, -1, 20, "", false, false},
      {{"link", "-maxTries", "0", "5000", "-maxTries", "x1"}, " link 5000", {"link", "5000"}, -1, 20, "", false,
       false},
      {{"link", "5000", "-repair", "h:1", "-deployCanary", "v7", "-watchdog"},
       " link 5000 -repair h:1 -watchdog",
       {"link", "5000", "h:1"},
       -1,
       20,
       "v7",
       true,
       true},
      // "-q" is the quiet option only in the first place.
      {{"graph", "-q"}, " graph -q", {"graph", "-q"}, -1, 20, "", false, false},
  };
  for (const Case& c : cases) {
    const ControllerArgs args = Argv(c.argv).Parse();
    EXPECT_EQ(args.GetCmdLine(), "/opt/bin/QZHypervisor" + c.keptAfterExecutable);
    EXPECT_EQ(argumentsOf(args), c.arguments) << c.keptAfterExecutable;
    EXPECT_EQ(args.GetPort(), c.port) << c.keptAfterExecutable;
    EXPECT_EQ(args.GetMaxTries(), c.maxTries) << c.keptAfterExecutable;
    EXPECT_EQ(args.GetDeployVersion(), c.deploy);
    EXPECT_EQ(args.IsRepairing(), c.repairing);
    EXPECT_EQ(args.HasWatchDog(), c.watchdog);
    EXPECT_EQ(args.GetExecutableFullname(), "/opt/bin/QZHypervisor");
  }
}

// The line kept for a restart reads back, through the launcher's splitter,
// as the same words: files replaced, blanks and quotes kept inside a word.
TEST(ControllerArgsTest, KeptLineSplitsBackIntoTheSameWords) {
  const ControllerArgs args =
      Argv({"restart", "my settings.json", "-maxTries", "3", "-p", "it's.pid", "-watchdog", "-o", "a\"b"}).Parse();
  // The replacement indexes count the words left after parsing: with "-maxTries 3" dropped,
  // it's.pid is word 3, although it was the sixth argument given.
  const std::string line = args.GetCmdLineWith("/opt/my bin/QZHypervisor", {{0, "start"}, {3, "/w/it's.pid"}});
  std::vector<std::string> words;
  ASSERT_EQ(QZ::Process::SplitCommandLine(line, words), 0) << line;
  const std::vector<std::string> expected = {"/opt/my bin/QZHypervisor", "start", "my settings.json", "-p",
                                             "/w/it's.pid", "-watchdog", "-o", "a\"b"};
  EXPECT_EQ(words, expected) << line;
}

TEST(ControllerArgsTest, ArgumentReaders) {
  const ControllerArgs args = Argv({"execute", "12", "012", "+12", "12 ", "", "x", "-7", "4294967297"}).Parse();
  struct Case {
    std::size_t index;
    int number, strict;
  };
  // GetInt is lenient and convert strict: "012" and "+12" read as 12 against -1, and "12 ", "" and
  // "x" as 0 against -1. 4294967297 is 2^32 + 1, so GetInt keeps the low 32 bits, 1, while convert
  // refuses it. Index 99 is past the end, where GetInt gives -1 rather than 0.
  const Case cases[] = {{1, 12, 12}, {2, 12, -1}, {3, 12, -1}, {4, 0, -1}, {5, 0, -1},
                        {6, 0, -1},  {7, -7, -7}, {8, 1, -1},  {99, -1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(args.GetInt(c.index), c.number) << c.index;
    EXPECT_EQ(QZ::convert(args.GetString(c.index)), c.strict) << c.index;
  }
  // The word at the index itself is included, so 6 joins the last three words with blanks. There
  // are nine words, so 9 is one past the end and gives an empty text.
  EXPECT_EQ(args.GetStringAfter(6), "x -7 4294967297");
  EXPECT_EQ(args.GetStringAfter(9), "");
  EXPECT_EQ(args.GetStringView(99).Size(), 0u);
}

TEST(ControllerArgsTest, HypervisorListFromArguments) {
  {
    const ControllerArgs args = Argv({"link", "5000", "h:1", "localhost:2", "-o", "f"}).Parse();
    std::vector<QZ::HypervisorIdentifier> list;
    // index goes in as the first word to read, here h:1, and comes back changed so that the caller
    // can resume its own scan.
    std::size_t index = 2;
    EXPECT_EQ(QZ::getLinksListFromArgs(list, args, index, "10.0.0.7"), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Stringify(), "h:1");
    EXPECT_EQ(list[1].Stringify(), "10.0.0.7:2");
    EXPECT_EQ(index, 3u);  // on localhost:2: the caller goes on with "-o"
  }
  {
    // Sorted by port first; no replacement without a text; to the end.
    const ControllerArgs args = Argv({"grid", "5000", "-set", "b:9", "127.0.0.1:3"}).Parse();
    std::vector<QZ::HypervisorIdentifier> list;
    std::size_t index = 3;
    EXPECT_EQ(QZ::getLinksListFromArgs(list, args, index, ""), 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Stringify(), "127.0.0.1:3");
    // The list ran to the end, so index is 5, one past the last identifier; where an option
    // stopped it above, index stayed on the last identifier.
    EXPECT_EQ(index, args.Size());
  }
  // One capture spans all the bad rows, so the comparison at the end also shows that the rows
  // giving 32 print nothing.
  testing::internal::CaptureStdout();
  struct Case {
    std::vector<std::string> argv;
    int result;
  };
  // 31 is a word without a colon, the empty word included. 32 means no usable identifier: nothing
  // follows the target, an option comes at once, or the host is empty as in ":7".
  const std::vector<Case> bad = {{{"link", "5000", "nocolon"}, 31}, {{"link", "5000", ""}, 31},
                                 {{"link", "5000", ":7"}, 32},      {{"link", "5000"}, 32},
                                 {{"link", "5000", "-o"}, 32}};
  for (const Case& c : bad) {
    const ControllerArgs args = Argv(c.argv).Parse();
    std::vector<QZ::HypervisorIdentifier> list;
    std::size_t index = 2;
    EXPECT_EQ(QZ::getLinksListFromArgs(list, args, index, ""), c.result) << c.argv.size();
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: The 'hostname:port' argument is incorrect: 'nocolon'\n"
            "ERROR: The 'hostname:port' argument is incorrect: ''\n");
}

TEST(ControllerArgsTest, TargetAddress) {
  struct Case {
    std::string target, url, checked;
  };
  const Case cases[] = {{"5000", "127.0.0.1:5000", "127.0.0.1:5000"},
                        {"0", "0", "0"},
                        {"-5", "-5", "-5"},
                        {"hv.example:7000", "hv.example:7000", "hv.example:7000"},
                        {"ws://h:1", "ws://h:1", ""},
                        {"wss://h:1", "wss://h:1", ""},
                        {"", "", ""}};
  for (const Case& c : cases) {
    const ControllerArgs args = Argv({"graph", c.target}).Parse();
    EXPECT_EQ(Controller::GetHypervisorUrl(args), c.url);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Controller::CheckAndGetHypervisorUrl(args), c.checked);
    const std::string printed = testing::internal::GetCapturedStdout();
    // rfind at position 0 tests for a prefix: the ws and wss rows must print something, the others
    // nothing, the empty target included.
    EXPECT_EQ(printed.empty(), c.target.rfind("ws", 0) != 0) << c.target;
  }
  // A refused target sends nothing.
  const ControllerArgs web = Argv({"graph", "ws://h:1"}).Parse();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Controller::SendMessageAndWait(web, QZ::Message("{\"_\":\"graph\"}")), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: cannot connect to target hypervisor through websocket: \n");
}

TEST(ControllerArgsTest, DispatchErrorsAndHelp) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Argv({"help"}).Parse().Run(), 0);
  const std::string help = testing::internal::GetCapturedStdout();
  EXPECT_EQ(help.rfind("Build revision 428260212\nUsage:\n  QZHypervisor start (socketPort|file) ", 0), 0u) << help;
  const char* const names[] = {"start",
                               "restart",
                               "stop",
                               "stopIfNoNodes",
                               "listenOnWebSocket",
                               "link",
                               "execute",
                               "graph",
                               "usage",
                               "settings",
                               "addProvisioning",
                               "removeProvisioning",
                               "killProcesses",
                               "transmit",
                               "authentication",
                               "probes",
                               "grid",
                               "elasticScalability",
                               "freeze",
                               "unfreeze",
                               "secret",
                               "addMonitoringUsers",
                               "removeMonitoringUsers",
                               "help"};
  std::size_t at = 0;
  for (const char* name : names) {
    // Every command in table order, each after an empty line but the first.
    const std::string entry = std::string("\n  QZHypervisor ") + name;
    // Searching on from the last hit checks the order and also catches names that begin alike:
    // were stop missing, the search would land on stopIfNoNodes, and the next name would then not
    // be found. A second form, as restart has, is skipped over.
    const std::size_t found = help.find(entry, at);
    ASSERT_NE(found, std::string::npos) << name;
    if (at != 0) {
      // The entry begins with its own newline, so another one just before it makes the empty line.
      EXPECT_EQ(help.substr(found - 1, 1), "\n") << name;
    }
    at = found + entry.size();
  }
  EXPECT_NE(help.find("addProvisioning socketPort [-group groupName] file or addProvisioning ip:socketPort "
                      "[-group groupName] file \n"),
            std::string::npos);
  const std::string last = "  QZHypervisor help\n    Produce this help message.\n";
  // min keeps the position from wrapping below zero when the help is shorter than the expected
  // ending; the comparison then fails instead of substr throwing.
  EXPECT_EQ(help.substr(help.size() - std::min(help.size(), last.size())), last);

  testing::internal::CaptureStdout();
  // No arguments at all count as an unknown command with an empty name, answered with the whole
  // help.
  EXPECT_EQ(Argv({}).Parse().Run(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Unknown command: ''\n\n" + help);

  // A handler that finds too few arguments.
  ControllerArgs args = Argv({"short"}).Parse();
  // The command is added after the parse, so Run has to look it up when called. The handler's -1
  // turns into exit status 1, and the usage comes from the help function given here, which is why
  // it speaks of graph and not of short.
  args.Add("short", [](const ControllerArgs&) { return -1; }, &Controller::HelpGraph);
  testing::internal::CaptureStdout();
  EXPECT_EQ(args.Run(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: Wrong number of arguments for 'short'\n\nUsage:\n  QZHypervisor graph socketPort\n"
            "    Show the graph information of the Hypervisor listening on socketPort.\n");
}

// The message each command builds from its arguments, or why it sends none.
TEST(ControllerArgsTest, RemoteCommandMessagesFromArguments) {
  struct Case {
    std::vector<std::string> argv;
    int status;           // -1 wrong arguments, else the exit status when nothing is sent
    std::string message;  // the message sent; empty when none
  };
  // Identifiers in their JSON form, without a node uid.
  const std::string h1 = R"({"hostname":"h","port":1,"uuid":"cUndefNodeUidUndefNodeUid"})";
  const std::string local2 = R"({"hostname":"localhost","port":2,"uuid":"cUndefNodeUidUndefNodeUid"})";
  // Messages are compared as text, so the order of their keys counts: "_" first, the rest by name.
  // In flags -showWindow is 1 and -respawn 2, together 3, and -o with its file counts as one
  // option. An rc of x in transmit goes out as 0. -rollingUpgrade sends a version, empty if none
  // was given, while -status drops it.
  const std::vector<Case> cases = {
      {{"listenOnWebSocket", "5000"}, 0, R"({"_":"listenOnWebSocket","answer":true})"},
      {{"listenOnWebSocket", "5000", "x"}, -1, ""},
      // Without a target: the hypervisor of QZ_HYPERVISOR_PORT.
      {{"listenOnWebSocket"}, 0, R"({"_":"listenOnWebSocket","answer":true})"},
      {{"execute", "5000", "-showWindow", "-respawn", "prog", "a", "b"}, 0,
       R"({"_":"execute","answer":true,"executable":"prog a b","filename":"","flags":3})"},
      {{"execute", "5000", "-o", "out.txt", "prog"}, 0,
       R"({"_":"execute","answer":true,"executable":"prog","filename":"out.txt","flags":0})"},
      {{"execute", "5000", "-respawn", "-o", "f", "prog", "x"}, 0,
       R"({"_":"execute","answer":true,"executable":"prog x","filename":"f","flags":2})"},
      // Options only before the executable, and at most two.
      {{"execute", "5000", "prog", "-showWindow"}, 0,
       R"({"_":"execute","answer":true,"executable":"prog -showWindow","filename":"","flags":0})"},
      {{"execute", "5000", "-showWindow", "-respawn", "-o", "f", "prog"}, 0,
       R"({"_":"execute","answer":true,"executable":"-o f prog","filename":"","flags":3})"},
      {{"execute", "5000"}, -1, ""},
      {{"graph", "5000", "ignored"}, 0, R"({"_":"graph"})"},
      {{"usage", "5000"}, 0, R"({"_":"usage?","mode":1})"},
      {{"settings", "5000"}, 0, R"({"_":"settings?"})"},
      {{"killProcesses", "5000", "-pool", "a", "b"}, 0, R"({"_":"killProcesses","pools":["a","b"]})"},
      {{"killProcesses", "5000", "-pool"}, -1, ""},
      {{"killProcesses", "5000", "-pools", "a"}, -1, ""},
      {{"transmit", "5000", "ws://n/x", "8080"}, 0, R"({"_":"transmit","port":8080,"url":"ws://n/x"})"},
      {{"transmit", "5000", "ws://n/x", "8080", "x"}, 0, R"({"_":"transmit","port":8080,"rc":0,"url":"ws://n/x"})"},
      {{"transmit", "5000", "u", "8080", "3", "10.0.0.1"}, 0,
       R"({"_":"transmit","port":8080,"privateIP":"10.0.0.1","rc":3,"url":"u"})"},
      {{"transmit", "5000", "u"}, -1, ""},
      {{"transmit", "5000", "u", "1", "2", "3", "4"}, -1, ""},
      // "localhost" stays as given; the list goes port first.
      {{"grid", "5000", "-set", "localhost:2", "h:1"}, 0, R"({"_":"grid","set":[)" + h1 + "," + local2 + "]}"},
      // Not available: said, and not reported as done.
      {{"grid", "5000", "-add", "h:1"}, 1, ""},
      {{"grid", "5000", "-remove"}, 1, ""},
      {{"grid", "5000", "-set", "nocolon"}, 31, ""},
      {{"grid", "5000", "-set"}, 32, ""},
      {{"grid", "5000"}, -1, ""},
      {{"elasticScalability", "5000", "-rollingUpgrade"}, 0,
       R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":""})"},
      {{"elasticScalability", "5000", "-rollingUpgrade", "v2"}, 0,
       R"({"_":"elasticScalability","action":"-rollingUpgrade","newPodDefVersion":"v2"})"},
      {{"elasticScalability", "5000", "-status", "v2"}, 0, R"({"_":"elasticScalability","action":"-status"})"},
      {{"elasticScalability", "5000", "status"}, -1, ""},
      {{"freeze", "5000"}, 0, R"({"_":"freeze","status":true})"},
      {{"unfreeze", "5000"}, 0, R"({"_":"freeze","status":false})"},
      {{"secret", "5000", "svc", "k3y"}, 0, R"({"_":"secret!","key":"k3y","name":"svc"})"},
      // Requests that would change nothing are not sent.
      {{"secret", "5000"}, 1, ""},
      {{"secret", "5000", "svc", ""}, 1, ""},
      {{"secret", "5000", "svc", "k3y", "more"}, -1, ""},
      {{"addMonitoringUsers", "5000"}, 1, ""},
      {{"removeMonitoringUsers", "5000", "a", "b"}, 0, R"({"_":"removeMonitoringUsers","users":["a","b"]})"},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.argv) what += a + " ";
    // Some rows print an error, which is not compared here. The capture must still be closed
    // before the next row, since GoogleTest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    const QZ::RemoteCommandMessage built = QZ::remoteCommandMessage(Argv(c.argv).Parse());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(built.send, !c.message.empty()) << what;
    EXPECT_EQ(built.message, c.message) << what;
    EXPECT_FALSE(built.failsAnyway) << what;
    // The status matters when nothing is sent; the 0 in the sending rows is not compared.
    if (!built.send) {
      EXPECT_EQ(built.status, c.status) << what;
    }
  }

  // Inside a process that a hypervisor provisioned, execute only tells the
  // hypervisor, and fails.
  ::setenv("QZ_NODE_INDEX", "3", 1);
  // The variable is set for this one call and removed before the checks. The execute rows above
  // need it unset, or they would get this refusal instead of their own message.
  const QZ::RemoteCommandMessage refused = QZ::remoteCommandMessage(Argv({"execute", "5000", "prog"}).Parse());
  ::unsetenv("QZ_NODE_INDEX");
  EXPECT_TRUE(refused.send);
  EXPECT_TRUE(refused.failsAnyway);
  EXPECT_EQ(refused.message, R"({"_":"publishError","fromController":true,)"
                             R"("message":"Do not call QZHypervisor inside process provisioning"})");
}

// The key of a secret is kept for the message but blanked in the program's
// own arguments once read, and never part of the kept command line.
TEST(ControllerArgsTest, SecretKeyIsBlankedInTheProgramsArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::size_t keyAt;  // index in argv (0 = the executable)
    std::string keptAfterExecutable;
  };
  // In the second row the key is at 7 because argv still counts the executable, -maxTries, 3 and
  // -repair; among the parsed arguments it is at 3 in both rows.
  const std::vector<Case> cases = {
      {{"secret", "5000", "svc", "k3y"}, 4, " secret 5000 svc"},
      {{"secret", "5000", "-maxTries", "3", "svc", "-repair", "k3y"}, 7, " secret 5000 svc -repair"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> store = c.argv;
    store.insert(store.begin(), "/opt/bin/QZHypervisor");
    std::vector<char*> argv;
    // data() gives writable characters, as main's argv has, so the blanking lands in store. The
    // executable was inserted before this loop because growing store would invalidate the
    // pointers.
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const ControllerArgs args(static_cast<int>(store.size()), argv.data());
    // The parsed key must be intact although its original is overwritten, so it has to be copied
    // before the blanking.
    EXPECT_EQ(args.GetString(3), "k3y") << c.keptAfterExecutable;
    EXPECT_STREQ(argv[c.keyAt], "***") << c.keptAfterExecutable;
    EXPECT_EQ(args.GetCmdLine(), "/opt/bin/QZHypervisor" + c.keptAfterExecutable);
    EXPECT_EQ(QZ::remoteCommandMessage(args).message, R"({"_":"secret!","key":"k3y","name":"svc"})");
    // Nothing else is touched.
    for (std::size_t i = 0; i < store.size(); ++i) {
      // No row contains a star of its own, so a star away from keyAt means that the wrong word was
      // overwritten.
      if (i != c.keyAt) {
        EXPECT_EQ(std::strchr(argv[i], '*'), nullptr) << argv[i];
      }
    }
  }
}

}  // namespace
