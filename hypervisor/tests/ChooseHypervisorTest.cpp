// Load categories, overload verdicts and the choice of the hypervisor that
// starts the next node of a pool.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/json/QZJIStream.h"
#include "hypervisor/grid/QZHypervisorsInfo.h"
#include "hypervisor/selection/QZHypervisorCategory.h"
#include "hypervisor/selection/QZOverloadStatus.h"

namespace {

using QZ::AutoScalingStrategy;
using QZ::CriterionStrategy;
using QZ::HypervisorCategory;
using QZ::OverloadStatus;

// Checks how load figures become a category, how a category becomes a rank, and how the table of
// hypervisors uses that rank to pick one. A category is 0 for an idle hypervisor without nodes,
// otherwise 1 plus the number of levels reached by the resource that reached the most. The order
// list turns it into a rank, and the lowest rank is preferred. Reaching the last predefined level
// is an overload, reported with its resource, value and threshold. The choosing tests fill a table
// through the fixture, then compare the index returned and the status left behind.
HypervisorCategory predefined(CriterionStrategy strategy, bool testMode = false) {
  HypervisorCategory category;
  category.Set(strategy, testMode);
  return category;
}

TEST(HypervisorCategoryTest, CategoriesCountTheLevelsReached) {
  const HypervisorCategory onPremise = predefined(CriterionStrategy::onPremise);
  const HypervisorCategory cloud = predefined(CriterionStrategy::cloud);
  // Test mode raises the last CPU level from 3.0 to 9.0, so a load of 3.5 is category 4 here but 5
  // without it.
  const HypervisorCategory test = predefined(CriterionStrategy::onPremise, true);
  HypervisorCategory single;
  // No levels at all: with nodes the category stays 1 whatever the load, and an overload is not
  // reported.
  single.Set({}, {}, {}, {0}, false);
  HypervisorCategory short_;  // levels beyond a list's end are never reached
  // CPU 2 reaches its one level and RAM 55 reaches 20 and 50, so the larger count gives 1 + 2 = 3.
  // RAM 70 reaches 65 as well, which gives 4.
  short_.Set({0.5}, {20, 50, 65}, {}, {0, 1, 2, 3, 4}, false);

  const struct {
    const HypervisorCategory* category;
    double cpu, ram, gpu;
    bool hasNodes;
    // The two differ where the order list is not ascending: for cloud, category 0 has rank 2 and
    // category 2 has rank 0, so hypervisors already in use are filled before idle ones.
    int value, order;
    OverloadStatus status;
  } cases[] = {
      {&onPremise, 0, 0, 0, true, 1, 1, {}},
      {&onPremise, 0, 0, 0, false, 0, 0, {}},
      {&onPremise, 0.4, 25, 0, false, 2, 2, {}},  // no nodes but above level 0
      {&onPremise, 1.2, 30, 0, true, 3, 3, {}},
      {&onPremise, 0.2, 70, 0, true, 4, 4, {}},
      {&onPremise, 0.2, 10, 90, true, 5, 5, {OverloadStatus::kGpu, 90, 80}},
      {&onPremise, 3.5, 0, 0, true, 5, 5, {OverloadStatus::kCpu, 3.5, 3.0}},
      {&onPremise, 3.5, 90, 0, false, 5, 5, {OverloadStatus::kCpu, 3.5, 3.0}},  // CPU is tried first
      {&test, 3.5, 0, 0, true, 4, 4, {}},
      {&test, 9.0, 0, 0, true, 5, 5, {OverloadStatus::kCpu, 9.0, 9.0}},
      {&cloud, 0, 0, 0, false, 0, 2, {}},
      {&cloud, 0, 0, 0, true, 1, 1, {}},
      {&cloud, 0.6, 0, 0, true, 2, 0, {}},
      {&single, 0, 0, 0, true, 1, 1, {}},
      {&single, 5, 99, 99, true, 1, 1, {}},
      {&single, 0, 0, 0, false, 0, 0, {}},
      {&short_, 2, 55, 0, true, 3, 3, {}},
      {&short_, 2, 70, 0, true, 4, 4, {}},
  };
  for (const auto& c : cases) {
    // This works only because c is a reference into the array; with a copy the subtraction would
    // be meaningless.
    const int index = static_cast<int>(&c - cases);
    OverloadStatus status;
    EXPECT_EQ(c.category->Value(c.cpu, c.ram, c.gpu, c.hasNodes, status), c.value) << index;
    // The overload without a status has to give the same category.
    EXPECT_EQ(c.category->Value(c.cpu, c.ram, c.gpu, c.hasNodes), c.value) << index;
    EXPECT_EQ(c.category->Order(c.cpu, c.ram, c.gpu, c.hasNodes), c.order) << index;
    const OverloadStatus overload = c.category->CheckOverloadStatus(c.cpu, c.ram, c.gpu, c.hasNodes);
    EXPECT_EQ(overload.kind, c.status.kind) << index;
    // Value and threshold mean something only for an overload, so they are not compared otherwise.
    if (c.status.kind != OverloadStatus::kNone) {
      EXPECT_TRUE(overload.IsOverloaded()) << index;
      EXPECT_EQ(overload.value, c.status.value) << index;
      EXPECT_EQ(overload.threshold, c.status.threshold) << index;
    }
  }

  OverloadStatus status;
  // The second argument picks one level, and the result is true while every load is below that
  // level's bound.
  EXPECT_TRUE(onPremise.CheckAll(status, 1, 0.9, 49, 49));
  EXPECT_FALSE(onPremise.CheckAll(status, 1, 0.9, 55, 60));
  // RAM is the one reported although the GPU figure is higher.
  EXPECT_EQ(status.kind, OverloadStatus::kRam);
  // The bound of level 1, the one asked for, not the 80 at which RAM counts as overloaded.
  EXPECT_EQ(status.threshold, 50);
  EXPECT_TRUE(onPremise.CheckAll(status, 4, 100, 100, 100));  // past every list
}

TEST(HypervisorCategoryTest, LoadFigureClimbsThroughTheLevels) {
  const HypervisorCategory category = predefined(CriterionStrategy::onPremise);
  // CPU 0.75 lies in the middle of the second of four steps, (0.5 + 1) / 4, and RAM 10 gives less,
  // so CPU decides.
  EXPECT_DOUBLE_EQ(category.Load(0.75, 10), 0.375);
  EXPECT_DOUBLE_EQ(category.Load(0, 35), 0.375);  // RAM larger: (15 / 30 + 1) / 4
  EXPECT_DOUBLE_EQ(category.Load(0, 0), 0.0);
  // Reaching the last level gives the full figure of 1.
  EXPECT_DOUBLE_EQ(category.Load(3.0, 0), 1.0);
  HypervisorCategory none;
  // Only the GPU has a level, and the figure is made from CPU and RAM alone, so it stays 0 for any
  // load.
  none.Set({}, {}, {50}, {0, 1}, false);
  EXPECT_DOUBLE_EQ(none.Load(5, 99), 0.0);
}

TEST(OverloadStatusTest, Texts) {
  const struct {
    OverloadStatus status;
    const char* text;
  } cases[] = {
      {{OverloadStatus::kCpu, 92.5, 90}, "CPU load exceeded (92.5% >= 90%)"},
      {{OverloadStatus::kNodes, 12, 10}, "Number of nodes exceeded limit (12 >= 10)"},
      {{OverloadStatus::kRam, 50, 90}, "OK"},
      {{OverloadStatus::kGpu, 85.5, 80}, "GPU load exceeded (85.5% >= 80%)"},
      {{OverloadStatus::kRam, 90, 90}, "RAM load exceeded (90% >= 90%)"},
      {{OverloadStatus::kNone, 100, 90}, "OK"},
      {{9, 100, 90}, "None load exceeded (100% >= 90%)"},
  };
  // The text depends on the numbers as well as the kind: RAM at 50 of 90 is "OK", while 90 of 90
  // is already exceeded. The kind kNone is "OK" whatever the numbers, and an unknown kind such as
  // 9 is printed as "None".
  for (const auto& c : cases) EXPECT_EQ(c.status.ToString(), c.text);
}

// ---- Choosing ----

struct Hypervisor {
  double ramPercent;  // of 1000 MB
  double cpu;
  int nodes;
  // Raw memory figures of the record, when given (free MB >= 0).
  long long total = 1000, free = -1;
};

// Builds a table of hypervisors from a few numbers and runs the choice on it. Table() may be
// called several times in a test, each call starting afresh, but estimate_ keeps its value between
// calls.
class ChooseHypervisorTest : public ::testing::Test {
 protected:
  // This hypervisor is entry 0, the others follow as linked ones.
  void Table(const std::vector<Hypervisor>& entries) {
    // A new table, because entries added to the old one would shift the indices the tests expect.
    table_ = std::make_unique<QZ::HypervisorsInfo>();
    links_.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Hostnames follow the position, h0, h1 and so on, so an exclusion can name an entry.
      const int index = table_->Add(QZ::HypervisorIdentifier("h" + std::to_string(i), 10 + i, QZ::NodeUid()),
                                   nullptr, "", "", -1, false);
      JSON::JIStream load;
      // Raw free memory wins over the percentage when given. Otherwise 70 % leaves 1000 - 700 =
      // 300 MB free.
      const long long available =
          entries[i].free >= 0 ? entries[i].free : static_cast<long long>(1000 - entries[i].ramPercent * 10);
      load.Parse(("{\"cpuLoad\":" + std::to_string(entries[i].cpu) +
                  ",\"totalMemory\":" + std::to_string(entries[i].total) +
                  ",\"availableMemory\":" + std::to_string(available) + "}")
                     .c_str(),
                 false);
      // Entry 0 stands for this hypervisor and gets the internal client; the others get a client
      // of their own as their link.
      const QZ::Client link = index == 0 ? QZ::Client::Internal() : QZ::Client(QZ::ClientId::From(0, index), nullptr);
      table_->SetHypervisor(index, link, load, QZ::NodeUid());
      // Kept in table order, so links_[i] belongs to entry i and a test can take that link away.
      links_.push_back(link);
      // The count is reported by a client whose id carries the entry's index, which is how it
      // reaches the right entry.
      table_->UpdateNbNodes(QZ::Client(QZ::ClientId::From(index, 100), nullptr), entries[i].nodes);
    }
  }
  int Choose(CriterionStrategy strategy, std::uint32_t maxRAMPercent = 0,
             const QZ::HypervisorsInfo::IsExcluded& excluded = nullptr) {
    // Reset so that an overload left by an earlier call cannot pass for a result of this one.
    status_ = OverloadStatus();
    return table_->ChooseHypervisor(AutoScalingStrategy(strategy, maxRAMPercent), predefined(strategy), excluded,
                                   estimate_, status_);
  }

  // Set from the start so that a test can choose from an empty table before calling Table().
  std::unique_ptr<QZ::HypervisorsInfo> table_ = std::make_unique<QZ::HypervisorsInfo>();
  std::vector<QZ::Client> links_;
  QZ::EstimatedMemory estimate_;
  OverloadStatus status_;
};

TEST_F(ChooseHypervisorTest, VersionOneStrategies) {
  const struct {
    std::vector<Hypervisor> table;
    CriterionStrategy strategy;
    // Used by maximizeDistribution: with a limit of 80 an entry at 70 % beats one at 50 %, but one
    // at 85 % is passed over.
    std::uint32_t maxRAMPercent;
    int chosen;
  } cases[] = {
      {{{10, 0, 3}, {10, 0, 1}}, CriterionStrategy::linearDistribution, 0, 1},
      {{{10, 0, 3}, {10, 0, 3}}, CriterionStrategy::linearDistribution, 0, 0},
      {{{40, 0, 3}, {40, 0, 1}}, CriterionStrategy::linearDistributionByMemory, 0, 1},
      {{{40, 0, 2}, {40, 0, 2}, {40, 0, 2}}, CriterionStrategy::linearDistributionByMemory, 0, 0},
      {{{40, 0, 2}, {30, 0, 5}}, CriterionStrategy::linearDistributionByMemory, 0, 1},
      {{{50, 0, 1}, {70, 0, 1}}, CriterionStrategy::maximizeDistribution, 80, 1},
      {{{50, 0, 1}, {85, 0, 1}}, CriterionStrategy::maximizeDistribution, 80, 0},
      {{{50, 0, 1}, {50, 0, 1}}, CriterionStrategy::maximizeDistribution, 80, 0},  // equal never replaces
      // Without nodes the maximum stays: a later one above 0 % wins.
      {{{50, 0, 0}, {20, 0, 1}}, CriterionStrategy::maximizeDistribution, 80, 1},
      {{{90, 0, 1}, {95, 0, 1}}, CriterionStrategy::maximizeDistribution, 80, 0},  // none fits: the first
  };
  for (const auto& c : cases) {
    Table(c.table);
    // Expected are the fewest nodes, the least used memory with node counts breaking a tie, or the
    // fullest entry within the limit. On a complete tie the earlier entry stays.
    EXPECT_EQ(Choose(c.strategy, c.maxRAMPercent), c.chosen) << static_cast<int>(&c - cases);
  }
}

TEST_F(ChooseHypervisorTest, VersionTwoStrategiesRankByCategory) {
  // On-premise: the idle hypervisor without nodes comes first.
  Table({{10, 0.1, 2}, {10, 0.1, 0}});
  // Both loads are below the first level, so the nodes alone decide: category 1 for entry 0 and
  // category 0 for entry 1.
  EXPECT_EQ(Choose(CriterionStrategy::onPremise), 1);
  EXPECT_EQ(status_.kind, OverloadStatus::kNone);

  // Cloud: two linked ones in category 2 (rank 0) beat this one in
  // category 1; either may be drawn.
  Table({{10, 0.1, 2}, {10, 0.6, 1}, {10, 0.7, 1}});
  std::set<int> drawn;
  // The pick among equals is random, hence the repetition: with even odds the chance of missing
  // one of the two in 64 draws is 2 to the power of -63.
  for (int i = 0; i < 64; ++i) drawn.insert(Choose(CriterionStrategy::cloud));
  EXPECT_EQ(drawn, (std::set<int>{1, 2}));
  // This hypervisor wins whenever it is among the best.
  Table({{10, 0.6, 2}, {10, 0.6, 1}, {10, 0.7, 1}});
  EXPECT_EQ(Choose(CriterionStrategy::cloud), 0);

  // An overloaded hypervisor is chosen only when all are; the status tells
  // this one's overload.
  Table({{10, 3.5, 2}, {10, 3.2, 1}});
  // Loads of 3.5 and 3.2 both reach the last level, 3.0, so the ranks are equal and this
  // hypervisor wins the tie.
  EXPECT_EQ(Choose(CriterionStrategy::onPremise), 0);
  EXPECT_EQ(status_.ToString(), "CPU load exceeded (3.5% >= 3%)");
  Table({{10, 3.5, 2}, {70, 0.1, 1}});
  // RAM at 70 % is category 4, which still beats the overloaded category 5 of entry 0.
  EXPECT_EQ(Choose(CriterionStrategy::onPremise), 1);
  // Entry 1 was chosen and is not overloaded: the status describes entry 0, not the result.
  EXPECT_TRUE(status_.IsOverloaded());

  // The estimate counts as demand: 50 MB more puts this one past 80 %.
  Table({{76, 0.1, 1}, {60, 1.6, 1}});
  EXPECT_EQ(Choose(CriterionStrategy::onPremise), 0);
  // 760 MB in use plus 50 are 810 of 1000, so entry 0 goes from 76 % to 81 % and past its limit.
  estimate_.memory = 50;
  EXPECT_EQ(Choose(CriterionStrategy::onPremise), 1);
  EXPECT_EQ(status_.kind, OverloadStatus::kRam);
  EXPECT_EQ(status_.value, 81);
}

// A record without usable memory figures (total 0, or more free than the
// total) says nothing of its memory: it never wins a memory-based choice
// over a hypervisor with real figures, wherever it stands in the table.
TEST_F(ChooseHypervisorTest, UnknownMemoryIsNeverPreferred) {
  // The last two numbers are total and free memory. As free is not negative, the 0 % in front is
  // ignored by Table().
  const Hypervisor noTotal{0, 0.1, 1, 0, 0}, moreFreeThanTotal{0, 0.1, 1, 1000, 5000};
  const struct {
    CriterionStrategy strategy;
    std::uint32_t maxRAMPercent;
    Hypervisor real;
  } cases[] = {
      {CriterionStrategy::linearDistributionByMemory, 0, {70, 0.1, 1}},
      {CriterionStrategy::maximizeDistribution, 80, {70, 0.1, 1}},
      {CriterionStrategy::onPremise, 0, {70, 0.1, 1}},
      {CriterionStrategy::cloud, 0, {90, 3.5, 1}},  // even an overloaded one
  };
  for (const auto& c : cases) {
    for (const Hypervisor& unknown : {noTotal, moreFreeThanTotal}) {
      const int index = static_cast<int>(&c - cases);
      // Each pair is tried in both orders; otherwise the rule that the earlier entry or this
      // hypervisor wins a tie could hide a wrong preference.
      Table({unknown, c.real});
      EXPECT_EQ(Choose(c.strategy, c.maxRAMPercent), 1) << index;
      Table({c.real, unknown});
      EXPECT_EQ(Choose(c.strategy, c.maxRAMPercent), 0) << index;
    }
  }
  // With nothing better known, the first one examined stays the choice.
  Table({noTotal, moreFreeThanTotal});
  EXPECT_EQ(Choose(CriterionStrategy::linearDistributionByMemory), 0);
  EXPECT_EQ(Choose(CriterionStrategy::onPremise), 0);
}

TEST_F(ChooseHypervisorTest, SkippedEntriesAndEmptyTables) {
  // Nothing has been added yet, and -1 means that no hypervisor can be chosen.
  EXPECT_EQ(Choose(CriterionStrategy::linearDistribution), -1);
  Table({{10, 0, 3}, {10, 0, 1}, {10, 0, 2}});
  const auto excludeLinked = [](const QZ::HypervisorIdentifier& id) { return id.GetHostname() == "h1"; };
  // h1 has the fewest nodes but is excluded, so the choice falls on the next lowest, 2 nodes
  // against 3.
  EXPECT_EQ(Choose(CriterionStrategy::linearDistribution, 0, excludeLinked), 2);
  const auto excludeAll = [](const QZ::HypervisorIdentifier&) { return true; };
  // The exclusion is asked about this hypervisor as well; if it were exempt, the result would be
  // 0.
  EXPECT_EQ(Choose(CriterionStrategy::linearDistribution, 0, excludeAll), -1);
  EXPECT_EQ(Choose(CriterionStrategy::cloud, 0, excludeAll), -1);
  // A linked one whose link is gone is not considered.
  table_->Remove(links_[1], [](const std::string&) {});
  // The index is still 2: removing entry 1 does not move the entries behind it.
  EXPECT_EQ(Choose(CriterionStrategy::linearDistribution), 2);
}

}  // namespace
