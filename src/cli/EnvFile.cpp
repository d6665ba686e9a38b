/*
 * Turns environment file text into key and value pairs and puts them into the process environment.
 * The loader goes through two files in order of precedence and hands each text to the parser,
 * which cuts it into raw pairs and strips the quotes from values. Since setenv is called here
 * without overwriting, the order of the files decides which value wins.
 */
#include "cli/EnvFile.h"

#include <cstdlib>

#include "file/ReadFile.h"

namespace halvetra {

namespace {

std::string unquoted(std::string value) {
  if (value.empty()) return value;
  char quote = value.front();
  // A lone quote is both front and back, so it passes this test and becomes an empty value.
  if ((quote != '"' && quote != '\'') || value.back() != quote) return value;
  value = value.size() == 1 ? std::string() : value.substr(1, value.size() - 2);
  if (quote == '\'') return value;
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Only \n is an escape: \t keeps its backslash, and two backslashes before an n give one
    // backslash and a line feed.
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

EnvPairs parseEnvironmentFile(std::string_view text) {
  EnvPairs pairs;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    if (text[at] == '\n') {
      ++at;
      continue;
    }
    if (text[at] == '#') {
      std::size_t end = text.find('\n', at);
      at = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    std::size_t equals = text.find('=', at);
    if (equals == std::string_view::npos) break;
    std::string key(text.substr(at, equals - at));
    std::size_t end = text.find('\n', equals + 1);
    if (end == std::string_view::npos) end = text.size();
    pairs.emplace_back(std::move(key),
                       unquoted(std::string(text.substr(equals + 1, end - equals - 1))));
    // Stops on the line feed itself, which the next pass skips; at the text's end the loop ends.
    at = end;
  }
  return pairs;
}

void loadEnvironmentFiles(const RunEnvironment& environment, const LeveledLogger& logger) {
  for (const std::string& path : {".env." + environment.name, std::string(".env")}) {
    auto text = readRegularFile(path);
    if (!text.ok()) {
      log(logger, LogLevel::Debug,
          [&] { return "Could not load " + path + " file: " + describe(text.error()); });
      continue;
    }
    for (const auto& [key, value] : parseEnvironmentFile(*text)) {
      // The environment cannot hold an empty key, or a NUL inside one or its value.
      if (key.empty() || key.find('\0') != std::string::npos ||
          value.find('\0') != std::string::npos) {
        continue;
      }
      ::setenv(key.c_str(), value.c_str(), 0);
    }
  }
}

}  // namespace halvetra
