#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/HttpProtocol.h"
#include "http/RouteTable.h"
#include "log/Error.h"
#include "log/LeveledLogger.h"
#include "net/EventLoop.h"
#include "net/Listener.h"
#include "net/ListenerConfig.h"

namespace halvetra {

// HTTP/1.x on one listener: every accepted connection speaks HttpProtocol,
// serving routes. Started and stopped from the main thread; destroy it only
// after the loops have stopped.
class HttpServer {
 public:
  // routes must stay unchanged from the start on.
  HttpServer(EventLoopPool& loops, const RouteTable& routes, const ListenerConfig& config,
             LeveledLogger logger);

  // Binds and listens at address; on failure nothing listens and the error
  // says which call failed. May be tried again.
  std::optional<Error> start(const ListenAddress& address);

  // As start, first telling announce where ("http://HOST:PORT", as
  // addressText writes it), so the attempt shows even when the bind fails.
  // Port 0 is told after a bind that succeeds, with the port the system
  // picked, so that a script can read it; after one that fails, as 0.
  std::optional<Error> start(const ListenAddress& address,
                             const std::function<void(const std::string& where)>& announce);

  // Stops accepting, lets requests in flight finish (idle connections close at
  // once) and waits a while for every connection to close. Returns the
  // time-out error if they did not. After start.
  std::optional<StatusError> stop();

  // The port the listener is bound to (the system's pick for port 0); 0 for
  // a Unix-domain socket.
  std::uint16_t boundPort() const { return listener_.boundPort(); }

 private:
  std::shared_ptr<HttpServerShared> shared_;
  bool secure_;
  Listener listener_;
};

// "http://HOST:PORT" or "http+unix: PATH", as the start notice shows it, an
// IPv6 host in brackets; https when the listener speaks TLS.
std::string addressText(const ListenAddress& address, bool secure = false);

}  // namespace halvetra
