#pragma once

#include <asio/error_code.hpp>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

struct ssl_st;

namespace halvetra {

// One connection's TLS over its non-blocking descriptor. The handshake runs
// inside the first reads; records go straight to and from the descriptor, so
// the loop's readiness waits work as for a plain socket. A default-made one is
// empty: the connection is plain. Not thread safe.
class TlsSession {
 public:
  TlsSession() = default;
  explicit TlsSession(ssl_st* ssl) : ssl_(ssl) {}
  TlsSession(TlsSession&& other) noexcept : ssl_(std::exchange(other.ssl_, nullptr)) {}
  TlsSession& operator=(TlsSession&& other) noexcept {
    if (this != &other) {
      reset();
      ssl_ = std::exchange(other.ssl_, nullptr);
    }
    return *this;
  }
  ~TlsSession() { reset(); }

  explicit operator bool() const { return ssl_ != nullptr; }

  // Plaintext into `into`, up to its size. would_block when the descriptor has
  // nothing more (or cannot take what the handshake writes: see
  // wantsWritable); eof at the peer's end, with or without its close_notify.
  std::size_t read(std::span<char> into, asio::error_code& ec);

  // Encrypts and sends bytes, as one record at most. would_block when the
  // descriptor takes nothing now: call again with the same bytes.
  std::size_t write(std::string_view bytes, asio::error_code& ec);

  // Input already read from the descriptor and not yet returned: a wait for
  // readiness would not see it.
  bool hasBufferedInput() const;
  // The last call stopped because the descriptor could not take its output.
  bool wantsWritable() const;

  // Sends close_notify if the descriptor takes it now.
  void shutdown();
  // Frees the state; the session is empty from here on.
  void reset();

  // An error of the TLS layer itself, not of the descriptor.
  static bool isTlsError(const asio::error_code& ec);

 private:
  ssl_st* ssl_ = nullptr;
};

}  // namespace halvetra
