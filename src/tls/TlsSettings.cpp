/*
 * Maps the two variables to a null pointer, an error, or whatever TlsContext::load makes of both
 * values, looking each one up once.
 */
#include "tls/TlsSettings.h"

namespace halvetra {

Expected<std::shared_ptr<TlsContext>> tlsSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable) {
  const std::string certificateName(kTlsCertificateVariable);
  const std::string keyName(kTlsPrivateKeyVariable);
  std::optional<std::string> certificate = getVariable(certificateName);
  std::optional<std::string> key = getVariable(keyName);
  if (!certificate && !key) return std::shared_ptr<TlsContext>();
  if (!certificate || !key) {
    // One of the two is set here, so testing certificate alone tells which name goes where in the
    // message.
    const std::string& given = certificate ? certificateName : keyName;
    const std::string& missing = certificate ? keyName : certificateName;
    return Error::withDescription(given + " is set but " + missing +
                                  " is not: TLS needs both, or neither");
  }
  // Set but empty is a case of its own: getVariable gives a value, so the checks above let it
  // through.
  for (const auto& [name, value] : {std::pair{certificateName, *certificate}, {keyName, *key}}) {
    if (value.empty()) return Error::withDescription(name + " is set but empty");
  }
  return TlsContext::load({{certificateName, *certificate}, {keyName, *key}});
}

}  // namespace halvetra
