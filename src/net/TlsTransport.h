#pragma once

#include <cstddef>

#include "net/SocketTransport.h"
#include "tls/TlsSession.h"

namespace halvetra {

// TLS over a socket transport's descriptor. The handshake happens in the
// first reads, so it runs under whatever limit the protocol above puts on its
// first request. Records go straight to and from the descriptor, so the
// poller's readiness serves as for a plain socket, except where TLS itself
// turns it round: a read that must first write, a write that must first read.
class TlsTransport final : public SocketTransport {
 public:
  TlsTransport(EventLoop& loop, int fd, TlsSession tls)
      : SocketTransport(loop, fd), tls_(std::move(tls)) {}

  std::size_t readSome(std::span<char> into, std::error_code& ec) override;
  // Gathers the buffers into records; a record the socket did not take is
  // sent first by the next call, which starts with the same bytes.
  std::size_t writeNow(std::span<const iovec> buffers, std::error_code& ec) override;
  void shutdownSend() override;
  void close() override;

 private:
  // The most one record carries.
  static constexpr std::size_t kRecordSize = 16384;

  void onSocketReady(std::uint32_t events) override;

  TlsSession tls_;
  bool readWaitsForWritable_ = false;  // the handshake has something to send first
  bool writeWaitsForReadable_ = false;
};

}  // namespace halvetra
