#pragma once

#include <memory>
#include <variant>

#include "log/Error.h"
#include "tls/TlsContext.h"

namespace halvetra {

// TLS as the environment asks for it: nothing when neither file is named,
// the loaded pair when both are, and an error for anything in between.
std::variant<std::shared_ptr<TlsContext>, Error> tlsFromEnvironment();

}  // namespace halvetra
