/*
 * Checks how a filter text of comma-separated directives decides which levels pass for which
 * targets. A filter comes from defaults, parse or from_env_value and is then questioned through
 * enabled, in most tests with a table of rows run by expect_checks. parse gives a filter or an
 * error, so its result is tested before it is dereferenced, while from_env_value gives a filter
 * even for text that does not parse.
 */
#include "base/log_filter.hpp"

#include <gtest/gtest.h>

namespace log_filter_test {

using base::LogFilter;
using base::LogLevel;

struct Check {
  LogLevel level;
  const char* target;
  bool enabled;
};

// Rows use EXPECT rather than ASSERT, so one run reports each row that differs, not just the
// first.
void expect_checks(const LogFilter& filter, std::initializer_list<Check> checks) {
  for (const Check& c : checks) {
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << c.target << " at level " << static_cast<int>(c.level);
  }
}

TEST(LogFilter, DefaultListMatchesOnModuleBoundaries) {
  // A directive's target covers itself and what follows it after "::". So
  // "quorvel_app_lib::runtime" gets debug, while "quorvel_app_lib2" shares only the letters and
  // stays at the global info.
  expect_checks(LogFilter::defaults(), {
                                           {LogLevel::Info, "anything", true},
                                           {LogLevel::Debug, "anything", false},
                                           {LogLevel::Debug, "quorvel_app_lib", true},
                                           {LogLevel::Debug, "quorvel_app_lib::runtime", true},
                                           {LogLevel::Trace, "quorvel_app_lib::runtime", false},
                                           {LogLevel::Debug, "quorvel_app_lib2", false},
                                           {LogLevel::Debug, "quorvel_app", false},
                                           {LogLevel::Debug, "vx_client::rpc", true},
                                           {LogLevel::Debug, "vx_transport", true},
                                           {LogLevel::Info, "p2p", false},
                                           {LogLevel::Warn, "p2p::endpoint", true},
                                           {LogLevel::Info, "p2p_tools", true},
                                       });
  EXPECT_EQ(LogFilter::defaults().max_level(), static_cast<int>(LogLevel::Debug));
}

TEST(LogFilter, MostSpecificDirectiveWinsThenTheLastOne) {
  // Blanks around items and the empty item after the last comma are ignored. For "a::b::c::d" the
  // directives a, a::b and a::b::c all match and the longest, off, decides; x is given twice, so
  // the later debug holds.
  auto filter = LogFilter::parse(" warn , a=trace, a::b=error ,a::b::c=off, x=info, x=debug,");
  ASSERT_TRUE(filter.has_value());
  expect_checks(*filter, {
                             {LogLevel::Warn, "z", true},
                             {LogLevel::Info, "z", false},
                             {LogLevel::Trace, "a", true},
                             {LogLevel::Trace, "a::d", true},
                             {LogLevel::Warn, "a::b", false},
                             {LogLevel::Error, "a::b::x", true},
                             {LogLevel::Error, "a::b::c", false},
                             {LogLevel::Error, "a::b::c::d", false},
                             {LogLevel::Debug, "x", true},
                         });
}

TEST(LogFilter, TargetsWithoutAGlobalLevelAreOff) {
  auto filter = LogFilter::parse("mesh=debug");
  ASSERT_TRUE(filter.has_value());
  expect_checks(*filter, {{LogLevel::Error, "other", false}, {LogLevel::Debug, "mesh::x", true}});
}

TEST(LogFilter, RejectsMalformedLists) {
  // The first two texts hold no directive at all, which is an error and not an empty filter.
  for (const char* text : {"", " , ", "loud", "a=loud", "=info", "a==info", "a b=info", "a:b=info",
                           "a:::b=info", "::a=info", "a::=info", "a[span]=info", "a=info=debug"}) {
    auto filter = LogFilter::parse(text);
    ASSERT_FALSE(filter.has_value()) << text;
    EXPECT_EQ(filter.error().kind, base::ErrorKind::Parse);
  }
  // Level names match in either case.
  EXPECT_TRUE(LogFilter::parse("INFO,A-b::c_d=Debug").has_value());
}

TEST(LogFilter, EnvironmentValueFallsBackToTheDefault) {
  // The default enables debug for the application and nothing else at debug.
  auto is_default = [](const LogFilter& f) {
    return f.enabled(LogLevel::Debug, "quorvel_app_lib") && !f.enabled(LogLevel::Debug, "other") &&
           f.enabled(LogLevel::Info, "other") && !f.enabled(LogLevel::Info, "p2p");
  };
  EXPECT_TRUE(is_default(LogFilter::from_env_value(nullptr)));
  EXPECT_TRUE(is_default(LogFilter::from_env_value("")));
  EXPECT_TRUE(is_default(LogFilter::from_env_value("p2p=bogus")));
  const LogFilter warn = LogFilter::from_env_value("warn");
  // A valid value replaces the default list. Were it merged, the default's more specific debug
  // directive would let this line pass.
  EXPECT_FALSE(warn.enabled(LogLevel::Info, "quorvel_app_lib::runtime"));
  EXPECT_TRUE(warn.enabled(LogLevel::Warn, "quorvel_app_lib::runtime"));
}

}  // namespace log_filter_test
