#pragma once

#include <string>
#include <vector>

namespace halvetra {

// The whole life of the process. arguments is the argument vector, program
// path first. Returns the exit status. Called once, by main, on the main thread.
int runRelay(const std::vector<std::string>& arguments);

}  // namespace halvetra
