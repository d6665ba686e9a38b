#include "http/HttpServer.h"

#include "http/DateCache.h"
#include "text/ControlCharacters.h"
#include "tls/TlsContext.h"

namespace halvetra {

HttpServer::HttpServer(EventLoopPool& loops, const RouteTable& routes, const ListenerConfig& config,
                       LeveledLogger logger, std::optional<std::string> serverName)
    : shared_(std::make_shared<HttpServerShared>(routes, logger, std::move(serverName))),
      secure_(config.tls != nullptr),
      listener_(loops, config, std::move(logger),
                [shared = shared_, tls = config.tls](EventLoop& loop, StreamSocket socket,
                                                     ConnectionTracker::Token token) {
                  TlsSession session;
                  if (tls) {
                    session = tls->newSession(socket.native_handle());
                    if (!session) return;  // no memory for it: the socket closes here
                  }
                  std::make_shared<HttpConnection>(
                      loop, SocketStream(std::move(socket), std::move(session)), shared,
                      std::move(token))
                      ->start();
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
  shared_->goingAway = true;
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
