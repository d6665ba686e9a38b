/*
 * Turns the certificate and private key variables into a loaded TLS context, a null pointer when
 * neither is set, or an error.
 */
#include "app/TlsSettings.h"

#include <optional>
#include <string>

#include "app/RelayConfig.h"
#include "process/EnvironmentVariable.h"

namespace halvetra {

std::variant<std::shared_ptr<TlsContext>, Error> tlsFromEnvironment() {
  const std::string certificateName(RelayConfig::kTlsCertificateVariable);
  const std::string keyName(RelayConfig::kTlsPrivateKeyVariable);
  std::optional<std::string> certificate = environmentVariable(certificateName);
  std::optional<std::string> key = environmentVariable(keyName);
  if (!certificate && !key) return std::shared_ptr<TlsContext>();
  if (!certificate || !key) {
    // Just one of the two is set here: with only the key, given is keyName and missing is
    // certificateName.
    const std::string& given = certificate ? certificateName : keyName;
    const std::string& missing = certificate ? keyName : certificateName;
    return Error::withDescription(given + " is set but " + missing +
                                  " is not: TLS needs both, or neither");
  }
  // Both optionals hold a value by now. Set but empty counts as set, so it ends here, before
  // anything is loaded.
  for (const auto& [name, value] : {std::pair{certificateName, *certificate}, {keyName, *key}}) {
    if (value.empty()) return Error::withDescription(name + " is set but empty");
  }
  return TlsContext::load({{certificateName, *certificate}, {keyName, *key}});
}

}  // namespace halvetra
