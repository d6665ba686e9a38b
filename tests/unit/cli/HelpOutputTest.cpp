/*
 * Compares whole help texts, the completion line and the route table with their exact expected
 * form, trailing blanks included. Most tests use the program's real command table, so a new
 * command or a changed description has to be entered here as well.
 */
#include <gtest/gtest.h>

#include "cli/HelpOutput.h"

namespace halvetra {
namespace {

TEST(HelpOutput, ListsCommandsSortedInARightAlignedColumn) {
  // Names end in one column, two blanks plus the longest name wide: "routes" has 6 letters, so
  // "boot" gets 4 blanks.
  EXPECT_EQ(commandListText("./halvetra"),
            "Usage: ./halvetra <command>\n"
            "\n"
            "Commands:\n"
            "    boot Boots the application's providers.\n"
            "  routes Displays all registered routes.\n"
            "   serve Begins serving the app over HTTP.\n"
            "\n"
            "Use `./halvetra <command> [--help,-h]` for more information on a command.\n");
}

TEST(HelpOutput, ShowsACommandsOptions) {
  EXPECT_EQ(
      commandHelpText(commandTable()[0], "relay serve"),
      "Usage: relay serve [--hostname,-H] [--port,-p] [--bind,-b] [--unix-socket] \n"
      "\n"
      "Begins serving the app over HTTP.\n"
      "\n"
      "Options:\n"
      "     hostname Set the hostname the server will run on.\n"
      "         port Set the port the server will run on.\n"
      "         bind Convenience for setting hostname and port together.\n"
      "  unix-socket Set the path for the unix domain socket file the server will bind to.\n");
  // A command without options has no "Options:" part, but the blank after its name stays.
  EXPECT_EQ(commandHelpText(commandTable()[1], "relay routes"),
            "Usage: relay routes \n\nDisplays all registered routes.\n");
}

TEST(HelpOutput, IndentsFurtherHelpLinesAndListsFlags) {
  // The empty line inside the help is dropped, and the second line starts below the first: 2
  // blanks, 5 letters and 1 blank make 8.
  Command command{
      "demo", "", {{"level", "l", "First line.\n\nSecond line."}}, {{"quiet", "q", "Hush."}}};
  EXPECT_EQ(commandHelpText(command, "relay demo"),
            "Usage: relay demo [--level,-l] [--quiet,-q] \n"
            "\n"
            "Options:\n"
            "  level First line.\n"
            "        Second line.\n"
            "\n"
            "Flags:\n"
            "  quiet Hush.\n");
}

TEST(HelpOutput, CompletesEveryCommandName) { EXPECT_EQ(completionText(), "serve routes boot\n"); }

TEST(HelpOutput, DrawsTheRouteTable) {
  // Each rule is two dashes wider than the column's longest cell: 5 for "GET", 6 once "POST" is
  // there.
  EXPECT_EQ(routeTableText({{"GET", "/"}}), "+-----+---+\n| GET | / |\n+-----+---+\n");
  EXPECT_EQ(routeTableText({{"GET", "/"}, {"POST", "/a/bc"}}),
            "+------+-------+\n"
            "| GET  | /     |\n"
            "+------+-------+\n"
            "| POST | /a/bc |\n"
            "+------+-------+\n");
}

}  // namespace
}  // namespace halvetra
