/*
 * Passes the arguments, program name included, to runRelay; its result becomes the exit status.
 */
#include <string>
#include <vector>

#include "app/RunRelay.h"

int main(int argc, char** argv) {
  return halvetra::runRelay(std::vector<std::string>(argv, argv + argc));
}
