#include <gtest/gtest.h>

#include <algorithm>

#include "cli/CommandLine.h"

namespace halvetra {
namespace {

TEST(CommandLine, SplitsBindValues) {
  struct Case {
    const char* value;
    std::optional<BindValue> expected;  // nothing: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8080", BindValue{"127.0.0.1", 8080}},
      {"127.0.0.1:0", BindValue{"127.0.0.1", 0}},
      {"127.0.0.1:65535", BindValue{"127.0.0.1", 65535}},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:65537", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:99999999999999999999", std::nullopt},  // a number still, however long
      {"localhost", BindValue{"localhost", std::nullopt}},
      {":8080", BindValue{"8080", 8080}},
      {"70000", std::nullopt},  // the one piece is host and port
      {"", BindValue{std::nullopt, std::nullopt}},
      {":::", BindValue{std::nullopt, std::nullopt}},
      {"localhost:", BindValue{"localhost", std::nullopt}},
      {":127.0.0.1::8080:", BindValue{"127.0.0.1", 8080}},  // empty pieces dropped
      // More than one port, or one that is not a number.
      {"127.0.0.1:80:39123", std::nullopt},
      {"a:b:9", std::nullopt},
      {"127.0.0.2:x", std::nullopt},
      {"host:port", std::nullopt},
      // IPv6 in brackets, with or without a port.
      {"[::1]", BindValue{"::1", std::nullopt}},
      {"[::1]:0", BindValue{"::1", 0}},
      {"[::1]:8080", BindValue{"::1", 8080}},
      {"[fe80::1%lo]:8080", BindValue{"fe80::1%lo", 8080}},
      {"[::1]:70000", std::nullopt},
      {"[::1]:http", std::nullopt},
      {"[::1]:80:90", std::nullopt},
      // Without brackets, or not closed where a port could follow: split at every colon.
      {"::1", BindValue{"1", 1}},
      {"[::1", BindValue{"[", 1}},
      {"[::1]x:80", std::nullopt},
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
