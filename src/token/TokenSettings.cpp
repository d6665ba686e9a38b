/*
 * Builds the token verifier from two variables at start, and words the messages about its key for
 * the start and for later reloads. Errors at start go back to the caller, while a failed reload is
 * only logged and the verifier stays in use.
 */
#include "token/TokenSettings.h"

#include "text/ControlCharacters.h"

namespace halvetra {

namespace {

// "HALVETRA_TOKEN_KEY_FILE: PATH: why", for a start error or a failed reload.
std::string keyFileProblem(const std::string& path, const std::string& why) {
  // The path is escaped because it comes from the environment and ends up in a log line.
  return std::string(kTokenKeyFileVariable) + ": " + escapeControlCharacters(path) + ": " + why;
}

// "ES256 from PATH".
std::string keyInUse(TokenAlgorithm algorithm, const std::string& path) {
  return std::string(algorithmName(algorithm)) + " from " + escapeControlCharacters(path);
}

}  // namespace

Expected<std::shared_ptr<TokenVerifier>> tokenSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable) {
  const std::string fileName(kTokenKeyFileVariable);
  const std::string audienceName(kTokenAudienceVariable);
  std::optional<std::string> file = getVariable(fileName);
  std::optional<std::string> audience = getVariable(audienceName);
  if (!file) {
    // An audience alone is an error, not "no check": otherwise the setting would be silently
    // ignored.
    if (audience) {
      return Error::withDescription(audienceName + " is set but " + fileName +
                                    " is not: an audience needs a key to check tokens with");
    }
    return std::shared_ptr<TokenVerifier>();
  }
  if (file->empty()) return Error::withDescription(fileName + " is set but empty");
  if (audience && audience->empty())
    return Error::withDescription(audienceName + " is set but empty");
  auto key = TokenKey::load(*file);
  if (!key.ok()) return Error::withDescription(keyFileProblem(*file, key.error()));
  // The verifier keeps the path, since reload reads the same file again. The audience is fixed
  // from here on.
  return std::make_shared<TokenVerifier>(*file, *std::move(key), std::move(audience));
}

std::string tokenKeyInUse(const TokenVerifier& verifier) {
  return keyInUse(verifier.algorithm(), verifier.path());
}

void reloadTokenKey(TokenVerifier& verifier, const LeveledLogger& logger) {
  // On failure reload leaves the old key in place, so there is nothing to undo here.
  auto reloaded = verifier.reload();
  if (!reloaded.ok()) {
    log(logger, LogLevel::Error,
        "Could not reload the token key, still using the old one: " +
            keyFileProblem(verifier.path(), reloaded.error()));
    return;
  }
  // Names the algorithm this reload returned; asking the verifier again could report a key another
  // reload has since put in.
  log(logger, LogLevel::Notice, "Reloaded token key: " + keyInUse(*reloaded, verifier.path()));
}

}  // namespace halvetra
