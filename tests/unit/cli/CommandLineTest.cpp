#include <gtest/gtest.h>

#include <algorithm>

#include "cli/CommandLine.h"

namespace halvetra {
namespace {

TEST(CommandLine, SplitsBindValues) {
  struct Case {
    const char* value;
    BindValue expected;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", {"127.0.0.1", 8080}},
      {"localhost", {"localhost", std::nullopt}},
      {":8080", {"8080", 8080}},
      {"::1", {"1", 1}},
      {"", {std::nullopt, std::nullopt}},
      {":::", {std::nullopt, std::nullopt}},
      {"a:b:9", {"a", 9}},
      {"host:port", {"host", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitBindValue(c.value), c.expected) << c.value;
}

TEST(CommandLine, SuggestsCommandsWithinTwoEdits) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(commandSuggestions("serv"), Names{"serve"});
  EXPECT_EQ(commandSuggestions("rotues"), Names{"routes"});
  EXPECT_EQ(commandSuggestions("bot"), Names{"boot"});
  EXPECT_EQ(commandSuggestions("xyz"), Names{});
  EXPECT_EQ(commandSuggestions("--port"), Names{});
  // Characters, not bytes: one replaced letter even when it takes two bytes.
  EXPECT_EQ(commandSuggestions("s\xC3\xA9rve"), Names{"serve"});
}

TEST(CommandLine, SuggestsEveryCommandThatIsNearEnough) {
  auto names = commandSuggestions("rout");  // two edits from both "routes" and "boot"
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string_view>{"boot", "routes"}));
}

TEST(CommandLine, DescribesUnknownCommands) {
  EXPECT_EQ(unregisteredCommandError("serv").description,
            "Unknown command `serv`\n\nDid you mean this?\n\n\tserve");
  EXPECT_EQ(unregisteredCommandError("zzzzzz").description, "Unknown command `zzzzzz`");
}

}  // namespace
}  // namespace halvetra
