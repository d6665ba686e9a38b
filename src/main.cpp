#include <string>
#include <vector>

#include "relay/RunRelay.h"

int main(int argc, char** argv) {
  return halvetra::runRelay(std::vector<std::string>(argv, argv + argc));
}
