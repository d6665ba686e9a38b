/*
 * Runs reads, writes and the close of an OpenSSL connection and turns their results into asio
 * error codes. read() and write() empty the error queue and zero errno before their call, so that
 * failure() judges by what that call left. Waiting to read and waiting to write both come out as
 * would_block; wantsWritable() tells them apart.
 */
#include "tls/TlsSession.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>

namespace halvetra {

namespace {

// What an SSL call that returned `result` means, as an error code; none when it succeeded.
asio::error_code failure(SSL* ssl, int result) {
  // Saved first, since later calls may change errno.
  int saved = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_NONE:
      return {};
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // The caller zeroed errno, so 0 here means the stream ended without a system error.
      if (saved == 0) return asio::error::eof;
      return {saved, asio::system_category()};
    default: {
      unsigned long code = ERR_peek_last_error();
      ERR_clear_error();
      // A code of 0 would read as success, so an empty queue still yields an error.
      if (code == 0) return {EPROTO, asio::system_category()};
      return {static_cast<int>(code), asio::error::get_ssl_category()};
    }
  }
}

}  // namespace

std::size_t TlsSession::read(std::span<char> into, asio::error_code& ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  int result = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  ec = result == 1 ? asio::error_code{} : failure(ssl_, result);
  return n;
}

std::size_t TlsSession::write(std::string_view bytes, asio::error_code& ec) {
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  ec = result == 1 ? asio::error_code{} : failure(ssl_, result);
  return n;
}

// Counts bytes OpenSSL has already taken off the socket, which waiting on the descriptor would not
// show.
bool TlsSession::hasBufferedInput() const { return SSL_has_pending(ssl_) == 1; }

bool TlsSession::wantsWritable() const { return SSL_want_write(ssl_) != 0; }

void TlsSession::shutdown() {
  // Before the handshake has finished there is nothing to close.
  if (!SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  // Called once, without waiting for the peer's close_notify; the result is ignored.
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

void TlsSession::reset() {
  // The pointer is nulled as it is freed, so a second reset does nothing.
  if (ssl_) SSL_free(std::exchange(ssl_, nullptr));
}

bool TlsSession::isTlsError(const asio::error_code& ec) {
  return ec.category() == asio::error::get_ssl_category();
}

}  // namespace halvetra
