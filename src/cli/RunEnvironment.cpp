/*
 * Works out which environment to run in and which arguments are left for the command. Launcher
 * pairs are dropped first, then the environment option is looked up in the remaining words, with
 * the variable as fallback, and the result is mapped to its full name.
 */
#include "cli/RunEnvironment.h"

#include <algorithm>

#include "process/EnvironmentVariable.h"
#include "text/KeptTexts.h"

namespace halvetra {

std::string environmentName(const std::optional<std::string>& requested) {
  if (!requested) return "development";
  // An empty name counts as given and comes back empty; case matters, so "Prod" stays "Prod".
  const std::string& name = *requested;
  if (name == "production" || name == "prod") return "production";
  if (name == "development" || name == "dev") return "development";
  if (name == "testing" || name == "test") return "testing";
  return name;
}

RunEnvironment detectEnvironment(
    const std::vector<std::string>& argv,
    const std::function<std::optional<std::string>(std::string_view)>& getVariable) {
  std::vector<std::string> words(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // Launchers on some desktops add "-NSDocumentRevisionsDebugMode YES" and the
  // like; such pairs are theirs, not ours.
  auto isLauncherWord = [](std::string_view word) {
    return std::any_of(kept::kLauncherPairPrefixes.begin(), kept::kLauncherPairPrefixes.end(),
                       [word](std::string_view prefix) { return word.starts_with(prefix); });
  };
  // Stops at the first word that is no launcher's, so such a pair further on stays.
  while (words.size() >= 2 && isLauncherWord(words[0])) {
    words.erase(words.begin(), words.begin() + 2);
  }
  OptionMatch option = matchOption(words, kEnvironmentOption);
  // An option without a value also falls back to the variable, and its word stays among the
  // arguments.
  std::optional<std::string> requested =
      option.value ? option.value : getVariable(kEnvironmentVariable);

  RunEnvironment environment{environmentName(requested), {}};
  if (!argv.empty()) environment.arguments.push_back(argv.front());
  environment.arguments.insert(environment.arguments.end(), words.begin(), words.end());
  return environment;
}

RunEnvironment detectEnvironment(const std::vector<std::string>& argv) {
  return detectEnvironment(argv, environmentVariable);
}

}  // namespace halvetra
