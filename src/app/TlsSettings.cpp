#include "app/TlsSettings.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "app/RelayConfig.h"

namespace halvetra {

namespace {

std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::variant<std::shared_ptr<TlsContext>, Error> tlsFromEnvironment() {
  const std::string certificateName(RelayConfig::kTlsCertificateVariable);
  const std::string keyName(RelayConfig::kTlsPrivateKeyVariable);
  std::optional<std::string> certificate = variable(certificateName);
  std::optional<std::string> key = variable(keyName);
  if (!certificate && !key) return std::shared_ptr<TlsContext>();
  if (!certificate || !key) {
    const std::string& given = certificate ? certificateName : keyName;
    const std::string& missing = certificate ? keyName : certificateName;
    return Error::withDescription(given + " is set but " + missing +
                                  " is not: TLS needs both, or neither");
  }
  for (const auto& [name, value] : {std::pair{certificateName, *certificate}, {keyName, *key}}) {
    if (value.empty()) return Error::withDescription(name + " is set but empty");
  }
  return TlsContext::load({{certificateName, *certificate}, {keyName, *key}});
}

}  // namespace halvetra
