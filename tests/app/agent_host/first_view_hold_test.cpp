// Commands held until the first view is drawn: from the first named command on, everything waits,
// and runs in its order once the view is drawn.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/runtime/late_start.hpp"

namespace {

using app::runtime::FirstViewHold;

// Offers `name` to the hold as the application does: answers whether it waits; its work notes the
// name in `ran`.
bool offer(FirstViewHold& hold, std::vector<std::string>& ran, const std::string& name) {
  std::function<void()> work = [&ran, name] { ran.push_back(name); };
  if (!hold.holds(name)) {
    work();
    return false;
  }
  hold.keep(std::move(work));
  return true;
}

TEST(FirstViewHold, FromTheNamedCommandOnEverythingWaitsForTheViewInItsOrder) {
  FirstViewHold hold({"ensure_device"});
  std::vector<std::string> ran;
  EXPECT_FALSE(offer(hold, ran, "ui_kv_get_all"));
  EXPECT_FALSE(offer(hold, ran, "server_load"));
  EXPECT_TRUE(offer(hold, ran, "ensure_device"));
  EXPECT_TRUE(offer(hold, ran, "list_identities"));
  EXPECT_TRUE(offer(hold, ran, "ui_kv_set"));
  EXPECT_EQ(ran, (std::vector<std::string>{"ui_kv_get_all", "server_load"}));

  hold.release();
  EXPECT_EQ(ran, (std::vector<std::string>{"ui_kv_get_all", "server_load", "ensure_device", "list_identities",
                                           "ui_kv_set"}));
  // Once the view is drawn nothing waits, and what waited ran once.
  EXPECT_FALSE(offer(hold, ran, "ensure_device"));
  hold.release();
  EXPECT_EQ(ran.size(), 6u);
}

TEST(FirstViewHold, NamedCommandAfterTheViewIsDrawnRunsAtOnce) {
  FirstViewHold hold({"ensure_device"});
  std::vector<std::string> ran;
  hold.release();
  EXPECT_FALSE(offer(hold, ran, "ensure_device"));
  EXPECT_FALSE(offer(hold, ran, "list_identities"));
  EXPECT_EQ(ran, (std::vector<std::string>{"ensure_device", "list_identities"}));
}

}  // namespace
