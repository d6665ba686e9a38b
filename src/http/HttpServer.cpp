#include "http/HttpServer.h"

#include <unistd.h>

#include "http/DateCache.h"
#include "net/SocketTransport.h"
#include "net/TlsTransport.h"
#include "text/ControlCharacters.h"
#include "tls/TlsContext.h"

namespace halvetra {

namespace {

// The transport for an accepted socket; null when TLS has no memory for it
// (the socket is closed then).
std::unique_ptr<Transport> transportFor(EventLoop& loop, int fd, const TlsContext* tls) {
  if (!tls) return std::make_unique<SocketTransport>(loop, fd);
  TlsSession session = tls->newSession(fd);
  if (!session) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TlsTransport>(loop, fd, std::move(session));
}

}  // namespace

HttpServer::HttpServer(EventLoopPool& loops, const RouteTable& routes, const ListenerConfig& config,
                       LeveledLogger logger)
    : shared_(std::make_shared<HttpServerShared>(routes, logger)),
      secure_(config.tls != nullptr),
      listener_(loops, config, std::move(logger),
                [shared = shared_, tls = config.tls](EventLoop& loop, int fd,
                                                     ConnectionTracker::Token token) {
                  auto transport = transportFor(loop, fd, tls.get());
                  if (!transport) return;
                  HttpProtocol::serve(
                      std::make_shared<Connection>(loop, std::move(transport), std::move(token)),
                      shared);
                }) {
  // Each loop's date clock starts with the server, not inside its first
  // response: that may come while descriptors have run out, when the
  // sanitizers' first check of a new type cannot get the one it needs.
  for (std::size_t i = 0; i < loops.size(); ++i) DateCache::now(loops.at(i).context());
}

std::optional<Error> HttpServer::start(const ListenAddress& address) {
  return listener_.start(address);
}

std::optional<Error> HttpServer::start(
    const ListenAddress& address, const std::function<void(const std::string& where)>& announce) {
  const auto* tcp = std::get_if<HostAndPort>(&address);
  if (!tcp || tcp->port != 0) {
    announce(addressText(address, secure_));
    return start(address);
  }
  std::optional<Error> error = start(address);
  announce(addressText(error ? address : HostAndPort{tcp->host, boundPort()}, secure_));
  return error;
}

std::optional<StatusError> HttpServer::stop() {
  // Before the listener tells the loops: a connection accepted meanwhile sees it.
  shared_->listenerStopping = true;
  if (listener_.stop()) return std::nullopt;
  return StatusError{500, "Server stop took too long.", {}};
}

std::string addressText(const ListenAddress& address, bool secure) {
  std::string scheme = secure ? "https" : "http";
  if (const auto* socketPath = std::get_if<UnixSocketPath>(&address))
    return scheme + "+unix: " + escapeControlCharacters(socketPath->path);
  const auto& tcp = std::get<HostAndPort>(address);
  return scheme + "://" +
         hostPortText(escapeControlCharacters(tcp.host.value_or(std::string(kFallbackHost))),
                      tcp.port.value_or(kFallbackPort));
}

}  // namespace halvetra
