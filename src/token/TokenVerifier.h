#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/HttpMessage.h"
#include "text/Expected.h"
#include "token/TokenClaims.h"
#include "token/TokenKey.h"
#include "token/TokenRefusal.h"

namespace halvetra {

// Whether a handshake's token admits it: where it is, what it says, that the
// key signed it for the key's own algorithm, and its claims. The key can be
// read again from its file while handshakes are checked. All of it is the
// relay's own code over OpenSSL, with the key parsed once.
class TokenVerifier {
 public:
  TokenVerifier(std::string path, std::shared_ptr<const TokenKey> key,
                std::optional<std::string> audience);

  // The peer's user (the token's string sub, if any), or why the handshake
  // is refused, at now (seconds since the epoch). room is the room asked
  // for with rooms on ("" for none), nothing with rooms off. Any thread.
  Expected<std::optional<std::string>, TokenRefusal> check(const HttpRequest& request,
                                                           std::optional<std::string> room,
                                                           double now) const;

  // Reads the file again and takes its key: its algorithm, or why the file
  // holds none, with the old key kept. Any thread.
  Expected<TokenAlgorithm, std::string> reload();

  TokenAlgorithm algorithm() const;
  const std::string& path() const { return path_; }

 private:
  std::shared_ptr<const TokenKey> key() const;

  const std::string path_;
  const std::optional<std::string> audience_;
  mutable std::mutex mutex_;
  std::shared_ptr<const TokenKey> key_;  // guarded by mutex_
};

// Whether key signed token for the key's own algorithm: the header names no
// other algorithm, "none" included, and the signature holds for the key's.
// The token's header never chooses how it is checked.
bool signedWith(const TokenKey& key, const UnverifiedToken& token);

}  // namespace halvetra
