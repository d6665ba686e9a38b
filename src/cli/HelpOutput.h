#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "cli/CommandLine.h"

namespace halvetra {

// The help without a command: usage, the sorted command list, a pointer to
// each command's help. invocation is the program path as it was run.
std::string commandListText(std::string_view invocation);

// One command's help: usage line with every option and flag, the help text,
// and the option and flag lists. invocation already ends in the command name.
std::string commandHelpText(const Command& command, std::string_view invocation);

// Every command name on one line, for shell completion.
std::string completionText();

// One route as "routes" lists it.
struct RouteRow {
  std::string method;
  std::string path;  // "/" for the root
};

// The routes as "routes" prints them: a rule line around every row.
std::string routeTableText(const std::vector<RouteRow>& routes);

}  // namespace halvetra
