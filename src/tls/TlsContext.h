#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log/Error.h"
#include "tls/TlsSession.h"

struct ssl_ctx_st;

namespace halvetra {

// A PEM file and the setting that named it, so that every error can say both.
struct TlsFile {
  std::string setting;
  std::string path;
};

// The server's certificate (leaf first, then its chain) and private key.
struct TlsFiles {
  TlsFile certificate;
  TlsFile privateKey;
};

// The server side of TLS: 1.2 and 1.3 only, no renegotiation, everything else
// as OpenSSL's defaults have it. Reloading swaps the whole pair at once: new
// connections get the new one, open ones keep what they started with.
class TlsContext {
 public:
  // Reads and checks the pair. The error names the setting, the file and
  // OpenSSL's reason; never anything of the key.
  static Expected<std::shared_ptr<TlsContext>> load(TlsFiles files);

  // TLS for a connection accepted on descriptor fd, with the pair in use now.
  // Empty if OpenSSL could not make it. Any thread.
  TlsSession newSession(int fd) const;

  // Reads the files again. On failure the pair in use stays, and the error
  // says why. Any thread.
  Expected<void> reload();

  // The certificate in use: its subject and when it expires.
  std::string describe() const;

  // When the certificate in use expires, in seconds since the Unix epoch;
  // NaN if its date cannot be read. Any thread.
  double expiresAt() const;

  // What the loaded pair says of its leaf certificate.
  struct Leaf {
    std::string description;
    double expiresAt = 0;
  };

 private:
  TlsContext(TlsFiles files, std::shared_ptr<ssl_ctx_st> context, Leaf leaf);

  const TlsFiles files_;
  mutable std::mutex mutex_;
  std::shared_ptr<ssl_ctx_st> context_;
  Leaf leaf_;
};

}  // namespace halvetra
