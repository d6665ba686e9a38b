/*
 * Checks how the environment name is chosen and what is left of the command line afterwards. The
 * option wins over the variable, and the variable over the default "development"; short aliases
 * are expanded from either source. The program name stays first in the remaining arguments.
 */
#include <gtest/gtest.h>

#include "cli/RunEnvironment.h"

namespace halvetra {
namespace {

using Words = std::vector<std::string>;

TEST(RunEnvironment, DetectsTheEnvironmentAndLeavesTheRest) {
  struct Case {
    const char* name;
    Words argv;
    // No value means the variable is unset, which gives "development"; an empty string is a set
    // variable and gives an empty name.
    std::optional<std::string> variable;
    std::string environment;
    Words arguments;
  };
  // A launcher's pair is a word such as -NSX right after the program name, together with the word
  // that follows it. Pairs are dropped one after another, so "-AppleLanguages (en) -NSX 1 boot"
  // leaves "boot". A lone -NSX has no partner and stays, and so does a pair behind "serve".
  const Case cases[] = {
      {"nothing given", {"relay"}, std::nullopt, "development", {"relay"}},
      {"option before the command",
       {"relay", "--env", "prod", "serve"},
       std::nullopt,
       "production",
       {"relay", "serve"}},
      {"option after the command",
       {"relay", "serve", "-e", "prod", "-p", "1"},
       std::nullopt,
       "production",
       {"relay", "serve", "-p", "1"}},
      {"aliases", {"relay", "-e", "test"}, std::nullopt, "testing", {"relay"}},
      {"full names", {"relay", "-e", "development"}, std::nullopt, "development", {"relay"}},
      {"custom names keep their case",
       {"relay", "-e", "Testing"},
       std::nullopt,
       "Testing",
       {"relay"}},
      {"an empty name is a name", {"relay", "--env", ""}, std::nullopt, "", {"relay"}},
      {"the variable", {"relay"}, "dev", "development", {"relay"}},
      {"an empty variable", {"relay"}, "", "", {"relay"}},
      {"the option wins", {"relay", "-e", "prod"}, "dev", "production", {"relay"}},
      {"option without a value stays",
       {"relay", "--env"},
       "staging",
       "staging",
       {"relay", "--env"}},
      {"a launcher's pair is dropped",
       {"relay", "-NSDocumentRevisionsDebugMode", "YES", "serve"},
       std::nullopt,
       "development",
       {"relay", "serve"}},
      {"pairs in a row",
       {"relay", "-AppleLanguages", "(en)", "-NSX", "1", "boot"},
       std::nullopt,
       "development",
       {"relay", "boot"}},
      {"a lone launcher word stays",
       {"relay", "-NSX"},
       std::nullopt,
       "development",
       {"relay", "-NSX"}},
      {"only leading pairs",
       {"relay", "serve", "-NSX", "1"},
       std::nullopt,
       "development",
       {"relay", "serve", "-NSX", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is passed in, so the cases do not depend on the variables of the process running
    // the tests. The name check inside runs only if the lookup is called.
    RunEnvironment environment = detectEnvironment(c.argv, [&](std::string_view name) {
      EXPECT_EQ(name, kEnvironmentVariable);
      return c.variable;
    });
    EXPECT_EQ(environment.name, c.environment);
    EXPECT_EQ(environment.arguments, c.arguments);
  }
}

}  // namespace
}  // namespace halvetra
