/*
 * Checks that default names are the prefix, a dash and the number in upper-case hex without
 * leading zeros, and that random draws keep that form and seldom repeat.
 */
#include "robot/default_name.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(DefaultName, FormatsUpperCaseHexWithoutLeadingZeros) {
  struct Case {
    std::uint64_t number;
    const char* name;
  };
  for (const Case& c : {Case{0, "Drone-0"}, Case{0x3F0A, "Drone-3F0A"},
                        Case{0x7FFFFFFFFFFFFFFEull, "Drone-7FFFFFFFFFFFFFFE"},
                        Case{0xABCDEF, "Drone-ABCDEF"}}) {
    EXPECT_EQ(robot::FormatDefaultName("Drone", c.number), c.name);
  }
}

TEST(DefaultName, DrawsAreWellFormedAndDiffer) {
  const std::regex form("Drone-(0|[1-9A-F][0-9A-F]{0,15})");
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto name = robot::DefaultName("Drone");
    ASSERT_TRUE(std::regex_match(name, form)) << name;
    // Below 2^63-1: at most 16 digits, the first at most 7.
    if (name.size() == 6 + 16) {
      // Index 6 is the first digit, right after the six characters of "Drone-".
      ASSERT_LE(name[6], '7') << name;
    }
    seen.insert(name);
  }
  // More than 490 distinct names in 500 draws still tolerates a few repeats.
  EXPECT_GT(seen.size(), 490u);
}

}  // namespace
