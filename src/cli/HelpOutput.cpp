/*
 * Builds the texts for command line help, shell completion and the route table, and returns them
 * as strings without printing. Both help texts share one layout: the longest name is measured
 * first and every name is then padded to that width, so measuring must come before appending. The
 * route table pads on the right instead.
 */
#include "cli/HelpOutput.h"

#include <algorithm>
#include <vector>

#include "text/KeptTexts.h"
#include "text/Utf8.h"

namespace halvetra {

namespace {

// Widths are counted in characters, so a UTF-8 sequence counts once.
std::size_t characters(std::string_view text) { return utf8Characters(text).size(); }

// A text already as wide as the column gets no padding; comparing first keeps the unsigned
// subtraction from wrapping.
std::string padLeft(std::string_view text, std::size_t width) {
  std::size_t length = characters(text);
  return std::string(width > length ? width - length : 0, ' ') + std::string(text);
}

// The name right-aligned in its column, then the help's first line; further
// non-empty lines start under it.
void appendItem(std::string& out, std::string_view name, std::string_view help, std::size_t width) {
  out += padLeft(name, width);
  bool first = true;
  while (true) {
    std::size_t end = help.find('\n');
    std::string_view line = help.substr(0, end);
    // The first line is written even when empty, while later empty ones are dropped, so "a", a
    // blank line and "b" take two lines.
    if (first || !line.empty()) {
      // One more than the column, for the space after the name: at width 7, later lines start
      // after 8 blanks.
      out += first ? " " : "\n" + std::string(width + 1, ' ');
      out += line;
    }
    first = false;
    if (end == std::string_view::npos) break;
    help.remove_prefix(end + 1);
  }
  out += '\n';
}

}  // namespace

std::string commandListText(std::string_view invocation) {
  std::string out = std::string(kept::kUsage) + std::string(invocation) +
                    std::string(kept::kCommandPlaceholder) + "\n";
  std::vector<const Command*> commands;
  // The pointers are used after this loop, so the table's commands must outlive it; sorting
  // pointers leaves the table's own order alone.
  for (const auto& command : commandTable()) commands.push_back(&command);
  if (!commands.empty()) {
    std::sort(commands.begin(), commands.end(),
              [](const Command* a, const Command* b) { return a->name < b->name; });
    std::size_t width = 0;
    for (const Command* command : commands) width = std::max(width, characters(command->name));
    width += 2;
    out += "\n" + std::string(kept::kCommandsTitle) + "\n";
    for (const Command* command : commands) appendItem(out, command->name, command->help, width);
  }
  out += "\n" + std::string(kept::kMoreHelpBefore) + std::string(invocation) +
         std::string(kept::kMoreHelpAfter) + "\n";
  return out;
}

std::string commandHelpText(const Command& command, std::string_view invocation) {
  std::string out = std::string(kept::kUsage) + std::string(invocation) + " ";
  for (const auto* list : {&command.options, &command.flags}) {
    for (const OptionSpec& option : *list) {
      out += "[--" + std::string(option.longName);
      if (!option.shortName.empty()) out += ",-" + std::string(option.shortName);
      out += kept::kUsageOptionEnd;
    }
  }
  out += '\n';
  if (!command.help.empty()) out += "\n" + std::string(command.help) + "\n";

  // One width for both lists, so options and flags line up: with longest names of 4 and 7
  // characters, both use 9.
  std::size_t width = 0;
  for (const auto* list : {&command.options, &command.flags}) {
    for (const OptionSpec& option : *list) width = std::max(width, characters(option.longName));
  }
  width += 2;
  auto appendList = [&](std::string_view title, const std::vector<OptionSpec>& list) {
    if (list.empty()) return;
    out += "\n" + std::string(title) + "\n";
    for (const OptionSpec& option : list) appendItem(out, option.longName, option.help, width);
  };
  appendList(kept::kOptionsTitle, command.options);
  appendList(kept::kFlagsTitle, command.flags);
  return out;
}

std::string completionText() {
  std::string out;
  for (const auto& command : commandTable()) {
    if (!out.empty()) out += ' ';
    out += command.name;
  }
  return out + "\n";
}

std::string routeTableText(const std::vector<RouteRow>& routes) {
  std::size_t methodWidth = 0;
  std::size_t pathWidth = 0;
  for (const RouteRow& route : routes) {
    methodWidth = std::max(methodWidth, characters(route.method));
    pathWidth = std::max(pathWidth, characters(route.path));
  }
  // Two dashes more than the column, for the blanks each cell adds: GET and /users give
  // +-----+--------+.
  std::string rule =
      "+" + std::string(methodWidth + 2, '-') + "+" + std::string(pathWidth + 2, '-') + "+\n";
  auto cell = [](std::string_view text, std::size_t width) {
    // Needs a width no smaller than the text's, which the maxima above ensure; otherwise the
    // unsigned subtraction would wrap.
    return " " + std::string(text) + std::string(width - characters(text), ' ') + " ";
  };
  std::string out;
  for (const auto& [method, path] : routes) {
    out += rule + "|" + cell(method, methodWidth) + "|" + cell(path, pathWidth) + "|\n";
  }
  // Each row brings the rule above it, so this one closes the table; with no routes it is the
  // whole output.
  return out + rule;
}

}  // namespace halvetra
