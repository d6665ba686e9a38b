#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/Error.h"
#include "tls/TlsContext.h"

namespace halvetra {

// Set both to serve TLS (PEM files); read by serve only.
inline constexpr std::string_view kTlsCertificateVariable = "HALVETRA_TLS_CERTIFICATE";
inline constexpr std::string_view kTlsPrivateKeyVariable = "HALVETRA_TLS_PRIVATE_KEY";

// TLS as the variables ask for it: nothing when neither file is named, the
// loaded pair when both are, and an error for anything in between.
// getVariable stands for getenv.
Expected<std::shared_ptr<TlsContext>> tlsSettings(
    const std::function<std::optional<std::string>(std::string_view)>& getVariable);

}  // namespace halvetra
