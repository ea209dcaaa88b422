/*
 * Checks the placement wishes attached to a node: how they are built, copied, moved, written to
 * JSON, read back and ordered. Criteria come from factories or from a CriterionImpl with chosen
 * values, and are then inspected through the static accessors of Constraint. The unique id is the
 * thread through these tests: it is drawn from a shared sequence, travels with copies, moves and
 * JSON, and alone decides equality. The last test uses a Constraint object as the memory of a node
 * search.
 */
#include "runtime/pools/QZCriterion.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "runtime/pools/QZConstraint.h"

namespace {

using QZ::Constraint;
using QZ::Criterion;
using QZ::CriterionImpl;

// Serialize adds keys to a stream that the caller owns, so the helper provides an empty one.
std::string toJson(const Criterion& c) {
  JSON::JOStream out;
  Constraint::Serialize(c, out);
  return out.ToString();
}

// EXPECT is used because ASSERT cannot return from a function with a result. Bad text is thus
// reported, but UnSerialize still runs on whatever was parsed.
Criterion fromJson(const std::string& text) {
  JSON::JIStream in;
  EXPECT_TRUE(in.Parse(text.c_str(), false)) << text;
  return Constraint::UnSerialize(in);
}

// Compares the fields one by one because IsEqual would not notice a difference: it still holds for
// two criteria with the same id and different command lines.
void expectSameFields(const Criterion& a, const Criterion& b) {
  EXPECT_EQ(Constraint::UniqueId(a), Constraint::UniqueId(b));
  EXPECT_EQ(Constraint::Policy(a), Constraint::Policy(b));
  EXPECT_EQ(Constraint::Identifier(a), Constraint::Identifier(b));
  EXPECT_EQ(Constraint::CmdLine(a), Constraint::CmdLine(b));
  EXPECT_EQ(Constraint::Timeout(a), Constraint::Timeout(b));
  EXPECT_EQ(Constraint::CanQueue(a), Constraint::CanQueue(b));
  EXPECT_EQ(Constraint::CanCreateProcess(a), Constraint::CanCreateProcess(b));
  EXPECT_EQ(Constraint::EstimatedMemoryInMB(a), Constraint::EstimatedMemoryInMB(b));
  EXPECT_EQ(Constraint::EstimatedGPUMemoryInMB(a), Constraint::EstimatedGPUMemoryInMB(b));
}

}  // namespace

// A time-out of -1 means that none was set. Negative arguments are raised to 0, so Timeout(-5)
// cannot be mistaken for that marker.
TEST(Criterion, FactoriesSetPolicyAndFields) {
  struct Case {
    const char* name;
    Criterion c;
    int policy;
    int timeout;
    bool canQueue;
    bool canCreateProcess;
    const char* identifier;
  } cases[] = {
      {"default", Criterion(), 0, -1, true, true, ""},
      {"only mine", Criterion::OnlyMyHypervisor(), 1, -1, true, true, ""},
      {"not mine", Criterion::NotMyHypervisor(), 2, -1, true, true, ""},
      {"prefer mine", Criterion::PreferMyHypervisor(), 3, -1, true, true, ""},
      {"identifier", Criterion::Identifier("render-7"), 5, -1, true, true, "render-7"},
      {"unicode identifier", Criterion::Identifier(ZULUnicodeString("n\xC5\x93ud")), 5, -1, true, true,
       "n\xC5\x93ud"},
      {"null identifier", Criterion::Identifier(static_cast<const char*>(nullptr)), 5, -1, true, true, ""},
      {"myself", Constraint::Myself(), 6, -1, true, true, ""},
      {"timeout", Criterion::Timeout(30), 0, 30, true, true, ""},
      {"timeout zero", Criterion::Timeout(0), 0, 0, true, true, ""},
      {"timeout negative", Criterion::Timeout(-5), 0, 0, true, true, ""},
      {"no queuing", Criterion::NoQueuing(), 0, -1, false, true, ""},
      {"no process", Criterion::NoProcessCreation(), 0, -1, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Constraint::Policy(c.c), c.policy);
    EXPECT_EQ(Constraint::Timeout(c.c), c.timeout);
    EXPECT_EQ(Constraint::CanQueue(c.c), c.canQueue);
    EXPECT_EQ(Constraint::CanCreateProcess(c.c), c.canCreateProcess);
    EXPECT_EQ(Constraint::Identifier(c.c), c.identifier);
    EXPECT_EQ(Constraint::CmdLine(c.c), "");
    EXPECT_EQ(Constraint::EstimatedMemoryInMB(c.c), 0u);
  }
}

TEST(Criterion, UniqueIdsAreConsecutiveAndCopiesKeepThem) {
  Criterion a;
  Criterion b = Criterion::Identifier("x");
  // Holds only while nothing else creates a criterion in between, and shows that the factory uses
  // up exactly one id.
  EXPECT_EQ(Constraint::UniqueId(b), Constraint::UniqueId(a) + 1);
  EXPECT_FALSE(Constraint::IsEqual(a, b));

  Criterion copy = b;
  EXPECT_TRUE(Constraint::IsEqual(copy, b));
  expectSameFields(copy, b);
  // Deep copy: changing the copy leaves the original alone.
  copy.WithCmdLine("run.sh").WithTimeout(4);
  EXPECT_EQ(Constraint::CmdLine(b), "");
  EXPECT_EQ(Constraint::Timeout(b), -1);
  // Assignment replaces a's own id with the one copy took from b, so a now equals b although their
  // command lines differ.
  a = copy;
  EXPECT_EQ(Constraint::CmdLine(a), "run.sh");
  EXPECT_TRUE(Constraint::IsEqual(a, b));

  CriterionImpl impl;
  int before = impl.UniqueId();
  impl.ChangeId();
  EXPECT_GT(impl.UniqueId(), before);
}

TEST(Criterion, UniqueIdsAreDistinctAcrossThreads) {
  constexpr int kThreads = 4, kEach = 500;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed. The ids are read only after all joins.
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(Constraint::UniqueId(Criterion()));
    });
  for (std::thread& t : threads) t.join();
  std::map<int, int> seen;
  for (const auto& v : ids)
    for (int id : v) ++seen[id];
  // 4 threads with 500 ids each must give 2000 different keys; an id handed out twice would leave
  // fewer.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Criterion, MovedFromReadsAsDefaultAndCanBeRebuilt) {
  Criterion a = Criterion::Identifier("x");
  int id = Constraint::UniqueId(a);
  Criterion b = std::move(a);
  EXPECT_EQ(Constraint::UniqueId(b), id);
  EXPECT_EQ(Constraint::Policy(a), 0);  // NOLINT(bugprone-use-after-move): defined state
  // The id went to b, and 0 is what remains in the source.
  EXPECT_EQ(Constraint::UniqueId(a), 0);
  // Copying a moved-from criterion has to work and gives the defaults, here the time-out of -1.
  // The setter below then gives it state of its own again.
  Criterion c = a;
  EXPECT_EQ(Constraint::Timeout(c), -1);
  a.WithTimeout(9);
  EXPECT_EQ(Constraint::Timeout(a), 9);
}

TEST(Criterion, SerializeWritesOnlyWhatIsSet) {
  // Both flags are stored in the negative, so false, false means that queuing and process creation
  // are allowed. Policy, time-out and id are written even at their defaults; the other keys appear
  // only when set.
  Criterion plain(std::make_unique<CriterionImpl>(17, 0, "", "", -1, false, false, 0, 0));
  EXPECT_EQ(toJson(plain), R"({"policy":0,"timeout":-1,"uniqueId":17})");

  Criterion negative(std::make_unique<CriterionImpl>(18, 0, "", "", -1, false, false, 0, 0));
  // The setter raises -5 to 0, so a 0 is written and not the -1 of the line above.
  negative.WithTimeout(-5);
  EXPECT_EQ(toJson(negative), R"({"policy":0,"timeout":0,"uniqueId":18})");

  // 4000000000 is above the largest signed 32-bit value, so the memory estimate must stay unsigned
  // all the way into the text.
  Criterion full(std::make_unique<CriterionImpl>(-4, 5, "a\"b", "run \\x", 12, true, true, 4000000000u, 8));
  EXPECT_EQ(toJson(full),
            R"({"cmdLine":"run \\x","estimatedGPUMemoryInMB":8,"estimatedMemoryInMB":4000000000,)"
            R"("name":"a\"b","noProcess":true,"noQueuing":true,"policy":5,"timeout":12,"uniqueId":-4})");

  // Keys join an object the caller is building.
  JSON::JOStream out;
  // "type" ends up between "timeout" and "uniqueId" because keys come out sorted, whatever order
  // they were added in.
  out.Add("type", "id?");
  Constraint::Serialize(plain, out);
  EXPECT_EQ(out.ToString(), R"({"policy":0,"timeout":-1,"type":"id?","uniqueId":17})");
}

TEST(Criterion, UnSerializeRoundTripsAndUsesReaderDefaults) {
  Criterion full = Criterion::Identifier("gpu-node");
  full.WithCmdLine("worker --fast").WithTimeout(3).WithoutQueuing().WithoutProcessCreation();
  full.WithEstimatedMemoryInMB(2048).WithEstimatedGPUMemoryInMB(512);
  Criterion plain = Criterion::PreferMyHypervisor();
  // One criterion has every optional key and the other has none, so both the written and the
  // omitted keys must survive the round trip, the id included.
  for (const Criterion* original : {&full, &plain}) {
    Criterion back = fromJson(toJson(*original));
    expectSameFields(back, *original);
    EXPECT_TRUE(Constraint::IsEqual(back, *original));
  }

  Criterion empty = fromJson("{}");
  EXPECT_EQ(Constraint::UniqueId(empty), 0);
  EXPECT_EQ(Constraint::Timeout(empty), 0);  // absent time-out reads 0, not -1
  EXPECT_TRUE(Constraint::CanQueue(empty));

  Criterion negative = fromJson(R"({"timeout":-7,"policy":2,"uniqueId":5})");
  // Raising negatives to 0 is done by the setter and not by the reader, so -7 stays.
  EXPECT_EQ(Constraint::Timeout(negative), -7);  // taken as read
  EXPECT_EQ(Constraint::Policy(negative), 2);
  EXPECT_EQ(Constraint::UniqueId(negative), 5);

  // Values of the wrong kind read as the defaults.
  Criterion wrong = fromJson(R"({"name":12,"timeout":"soon","noQueuing":"yes"})");
  EXPECT_EQ(Constraint::Identifier(wrong), "");
  EXPECT_EQ(Constraint::Timeout(wrong), 0);
  EXPECT_TRUE(Constraint::CanQueue(wrong));
}

// Policies 0 and 2 become 3, and 1 becomes 2: "only mine" as stated by the sender reads "not mine"
// at the receiver. Other values pass unchanged, even -1. The new policy is both returned and
// stored in the criterion.
TEST(Criterion, UpdatePolicyRestatesForTheReceivingHypervisor) {
  const int cases[][2] = {{0, 3}, {1, 2}, {2, 3}, {3, 3}, {5, 5}, {6, 6}, {4, 4}, {-1, -1}};
  for (const auto& c : cases) {
    Criterion criterion(std::make_unique<CriterionImpl>(1, c[0], "", "", -1, false, false, 0, 0));
    EXPECT_EQ(Constraint::UpdatePolicy(criterion), c[1]) << c[0];
    EXPECT_EQ(Constraint::Policy(criterion), c[1]) << c[0];
  }
}

TEST(Criterion, IdentifierEmptinessAndOrdering) {
  EXPECT_TRUE(Constraint::IsEmptyIdentifier(Criterion::Identifier("")));
  EXPECT_FALSE(Constraint::IsEmptyIdentifier(Criterion::Identifier("n")));
  // A default criterion has no identifier text either, but its policy does not ask for one, so it
  // does not count.
  EXPECT_FALSE(Constraint::IsEmptyIdentifier(Criterion()));

  // The comparator orders by unique id, so the criterion created first leads even though it is
  // inserted last. A copy finds the same entry because it keeps the id.
  std::map<Criterion, int, Constraint::Comparator> pending;
  Criterion first, second;
  pending.emplace(second, 2);
  pending.emplace(first, 1);
  EXPECT_EQ(pending.begin()->second, 1);
  EXPECT_EQ(pending.count(Criterion(first)), 1u);
}

TEST(Criterion, SelectionStateKeepsTheLastBestNode) {
  Criterion c;
  Constraint state(c);
  EXPECT_EQ(&state.GetCriterion(), &c);
  // An arbitrary start value, to show that Select leaves index alone while no node has been kept.
  size_t index = 77;
  EXPECT_EQ(state.Select(index), nullptr);
  EXPECT_EQ(index, 77u);

  // Made-up addresses that may only be stored and compared; the test would crash if Keep or Select
  // followed them.
  auto* a = reinterpret_cast<QZ::GraphNode*>(0x1000);
  auto* b = reinterpret_cast<QZ::GraphNode*>(0x2000);
  state.Keep(a, 0);
  EXPECT_EQ(state.Select(index), a);
  // Select reports the position after the kept one: 0 gives 1, and 4 gives 5 below.
  EXPECT_EQ(index, 1u);
  state.Keep(b, 4);
  EXPECT_EQ(state.Select(index), b);
  EXPECT_EQ(index, 5u);
}
