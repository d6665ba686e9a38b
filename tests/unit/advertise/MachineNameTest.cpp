/*
 * Checks how localMachineName falls back from PRETTY_HOSTNAME in the first source to the host name
 * in the second, then to "Unnamed".
 */
#include <gtest/gtest.h>

#include "advertise/MachineName.h"

namespace halvetra {
namespace {

TEST(MachineName, PrefersThePrettyName) {
  struct Case {
    const char* name;
    // Absent differs from empty here: an empty host name is returned as it is, and only nullopt
    // gives "Unnamed".
    MachineNameSources sources;
    std::string expected;
  };
  const Case cases[] = {
      {"pretty name",
       {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ana's Laptop\"\n", "ana-lt"},
       "Ana's Laptop"},
      {"single quotes", {"PRETTY_HOSTNAME='Büro'", "box"}, "Büro"},
      {"escapes", {"PRETTY_HOSTNAME=\"say \\\"hi\\\"\"", "box"}, "say \"hi\""},
      {"unquoted", {"PRETTY_HOSTNAME=Kitchen", "box"}, "Kitchen"},
      {"empty pretty name", {"PRETTY_HOSTNAME=", "box"}, "box"},
      {"no pretty name", {"CHASSIS=server\n", "box"}, "box"},
      {"no machine-info", {std::nullopt, "box"}, "box"},
      {"an empty host name is a name", {std::nullopt, ""}, ""},
      {"nothing at all", {std::nullopt, std::nullopt}, "Unnamed"},
  };
  // The cases share this line, so c.name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(localMachineName(c.sources), c.expected) << c.name;
}

}  // namespace
}  // namespace halvetra
