// The window's bound on loading its page again after the page's web process ended.
#include "shell/reload_bound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = ReloadBound::Clock;

// One start of the page: whether it called the back end and how long it lived before it ended.
struct Life {
  bool called;
  Clock::duration lived;
};

// Runs the lives one after another, each ending loading the page again while the bound lets it;
// answers, per ending, whether the page was loaded again.
std::vector<bool> run(const std::vector<Life>& lives) {
  ReloadBound bound;
  Clock::time_point at{};
  std::vector<bool> again;
  for (const Life& life : lives) {
    bound.loaded(at);
    if (life.called) bound.called();
    at += life.lived;
    again.push_back(bound.ended(at));
  }
  return again;
}

TEST(ReloadBound, EndingsSoonAfterTheStartCountWhateverThePageCalled) {
  const Life soon_uncalled{false, milliseconds(200)};
  const Life soon_called{true, milliseconds(1500)};  // a page that ran and called, killed a moment later
  const Life late_called{true, seconds(120)};
  const Life late_uncalled{false, seconds(45)};  // still loading when it ended: it never ran
  struct Case {
    std::string name;
    std::vector<Life> lives;
    std::vector<bool> again;
  };
  const std::vector<Case> cases = {
      {"dying at every start, before any call",
       {soon_uncalled, soon_uncalled, soon_uncalled, soon_uncalled},
       {true, true, true, false}},
      {"dying a moment after every start, after its calls",
       {soon_called, soon_called, soon_called, soon_called},
       {true, true, true, false}},
      {"a page that runs for long ends now and then",
       {late_called, late_called, late_called, late_called, late_called},
       {true, true, true, true, true}},
      {"a long life starts the count again",
       {soon_called, soon_called, soon_called, late_called, soon_called, soon_called, soon_called},
       {true, true, true, true, true, true, false}},
      {"a page that never called counts however long it took",
       {late_uncalled, late_uncalled, late_uncalled, late_uncalled},
       {true, true, true, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.lives), c.again) << c.name;
}

TEST(ReloadBound, AnotherTryGivesTheFullBoundAndTheFirstCallOfEachLoadIsTold) {
  ReloadBound bound;
  Clock::time_point at{};
  for (int i = 0; i < ReloadBound::kReloads; ++i) {
    bound.loaded(at);
    EXPECT_TRUE(bound.called()) << "the first call of load " << i;
    EXPECT_FALSE(bound.called()) << "a later call of load " << i;
    at += seconds(1);
    EXPECT_TRUE(bound.ended(at));
  }
  bound.loaded(at);
  at += seconds(1);
  EXPECT_FALSE(bound.ended(at)) << "past the bound";
  EXPECT_EQ(bound.endings(), ReloadBound::kReloads + 1);
  EXPECT_EQ(bound.last_life(), seconds(1));

  bound.reset();
  for (int i = 0; i < ReloadBound::kReloads; ++i) {
    bound.loaded(at);
    at += milliseconds(300);
    EXPECT_TRUE(bound.ended(at)) << "another try, ending " << i;
  }
  bound.loaded(at);
  EXPECT_FALSE(bound.ended(at));
}

}  // namespace
}  // namespace shell
