// Releasing a value without allocating: values of every shape and depth (those nested past the
// recursion's levels included, a long string, a moved-from value) end null, and releasing one makes
// no allocation; the values of the program's own text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_release.hpp"
#include "support/failing_allocation.hpp"

namespace base {
namespace {

// Walks down to the newest array, which gets "x" and then the next level, so depth 2 gives
// ["x",["x",[]]]. The pointer moves only after both pushes, as the second one creates the element
// it must name.
Json nested_arrays(int depth) {
  Json root = Json::array();
  Json* at = &root;
  for (int i = 0; i < depth; ++i) {
    at->push_back("x");
    at->push_back(Json::array());
    at = &at->back();
  }
  return root;
}

Json nested_objects(int depth) {
  Json root = Json::object();
  Json* at = &root;
  for (int i = 0; i < depth; ++i) {
    (*at)["b"] = Json::array({1});
    // "b" goes in before the address of "a" is taken, so no later insertion into this object can
    // move the value the pointer names. One level gives {"b":[1],"a":{}}.
    at = &((*at)["a"] = Json::object());
  }
  return root;
}

TEST(ReleaseJson, ValuesOfEveryShapeAndDepthEndNull) {
  Json wide = Json::array();
  for (int i = 0; i < 10000; ++i) wide.push_back({{"seq", i}, {"text", "t"}, {"list", {1, 2}}});
  struct Case {
    const char* name;
    Json value;
  };
  Json moved_from = Json::array({Json::object({{"k", Json::array({1, 2})}})});
  // The library leaves a moved-from value null, so its case releases something that is null
  // already.
  Json taken = std::move(moved_from);
  Case cases[] = {
      {"a scalar", Json("text")},
      {"a long string", Json(std::string(100000, 's'))},
      {"a moved-from value", std::move(moved_from)},
      {"empty containers", Json::array({Json::array(), Json::object()})},
      {"a wide array of small objects", std::move(wide)},
      {"arrays nested far past the recursion's levels", nested_arrays(3000)},
      {"objects nested past them", nested_objects(2000)},
  };
  for (Case& c : cases) {
    // Any allocation of the release fails it.
    test_support::count_allocations_on_this_thread(true);
    test_support::fail_allocation(1);
    release_json(c.value);
    // Both switches go off before the expectations, whose own allocations must neither count nor
    // fail.
    test_support::stop_counting_allocations();
    test_support::count_allocations_on_this_thread(false);
    EXPECT_FALSE(test_support::allocation_failed()) << c.name;
    EXPECT_TRUE(c.value.is_null()) << c.name;
  }
}

TEST(ReleaseJson, AFailureReleasesTheValueItsScopeBuilt) {
  Json kept = Json::array({1, 2});
  Json released = Json::array({1, 2});
  { ReleaseJsonOnFailure guard(kept); }
  try {
    // The guard lives inside the try block, so unwinding destroys it before the handler runs. The
    // guard on the other value leaves its scope normally and changes nothing.
    ReleaseJsonOnFailure guard(released);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_EQ(kept, Json::array({1, 2}));
  EXPECT_TRUE(released.is_null());
}

TEST(ReleaseJson, OwnTextReadsAsTheLibraryReadsIt) {
  for (const char* text : {R"({"b":1,"a":[-2,3.5,"é",null,true],"c":{}})", "18446744073709551615", "[]"})
    EXPECT_EQ(value_of_own_text(text), Json::parse(text)) << text;
  // Text cut short yields a discarded value, not an exception.
  EXPECT_TRUE(value_of_own_text("{\"a\":").is_discarded());
  // "a" would sort first, so finding "b" shows that members keep the order of the text.
  EXPECT_EQ(value_of_own_text(R"({"b":1,"a":2})").begin().key(), "b");
}

}  // namespace
}  // namespace base
