/*
 * Builds the token verifier from two variables, a key file and an optional audience, and later
 * reloads its key in place. Both paths share the same helpers for their messages, so a key file
 * problem reads the same at the start and on a reload. A null verifier means that no token check
 * was asked for.
 */
#include "app/TokenSettings.h"

#include "app/RelayConfig.h"
#include "log/LeveledLogger.h"
#include "process/EnvironmentVariable.h"
#include "text/ControlCharacters.h"

namespace halvetra {

namespace {

// "HALVETRA_TOKEN_KEY_FILE: PATH: why", for a start error or a failed reload.
std::string keyFileProblem(const std::string& path, const std::string& why) {
  // The path comes from the environment, so its control characters are escaped before it reaches a
  // log line or terminal.
  return std::string(RelayConfig::kTokenKeyFileVariable) + ": " + escapeControlCharacters(path) +
         ": " + why;
}

// "ES256 from PATH".
std::string keyInUse(TokenAlgorithm algorithm, const std::string& path) {
  return std::string(algorithmName(algorithm)) + " from " + escapeControlCharacters(path);
}

}  // namespace

std::variant<std::shared_ptr<TokenVerifier>, Error> tokenSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable) {
  const std::string fileName(RelayConfig::kTokenKeyFileVariable);
  const std::string audienceName(RelayConfig::kTokenAudienceVariable);
  std::optional<std::string> file = getVariable(fileName);
  std::optional<std::string> audience = getVariable(audienceName);
  if (!file) {
    // Without a key no verifier is made and the audience would silently do nothing, so it is an
    // error. This comes before the checks for empty values: an empty audience without a file gets
    // this message.
    if (audience) {
      return Error::withDescription(audienceName + " is set but " + fileName +
                                    " is not: an audience needs a key to check tokens with");
    }
    return std::shared_ptr<TokenVerifier>();
  }
  if (file->empty()) return Error::withDescription(fileName + " is set but empty");
  // An unset audience is fine and goes to the verifier as nullopt; only one that is set to nothing
  // is refused.
  if (audience && audience->empty())
    return Error::withDescription(audienceName + " is set but empty");
  auto key = TokenKey::load(*file);
  // The result holds either the reason as a string or the key, so past this check the std::get
  // below cannot throw.
  if (auto* why = std::get_if<std::string>(&key)) {
    return Error::withDescription(keyFileProblem(*file, *why));
  }
  return std::make_shared<TokenVerifier>(
      *file, std::get<std::shared_ptr<const TokenKey>>(std::move(key)), std::move(audience));
}

std::string tokenKeyInUse(const TokenVerifier& verifier) {
  return keyInUse(verifier.algorithm(), verifier.path());
}

std::variant<std::shared_ptr<TokenVerifier>, Error> tokenSettingsFromEnvironment() {
  return tokenSettings(environmentVariable);
}

void reloadTokenKey(TokenVerifier& verifier, const LeveledLogger& logger) {
  auto reloaded = verifier.reload();
  if (auto* why = std::get_if<std::string>(&reloaded)) {
    log(logger, LogLevel::Error,
        "Could not reload the token key, still using the old one: " +
            keyFileProblem(verifier.path(), *why));
    return;
  }
  // The algorithm comes from this reload's own result, so the line names the key just read.
  log(logger, LogLevel::Notice,
      "Reloaded token key: " + keyInUse(std::get<TokenAlgorithm>(reloaded), verifier.path()));
}

}  // namespace halvetra
