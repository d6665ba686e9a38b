#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <asio/basic_socket_acceptor.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "log/Error.h"
#include "log/LeveledLogger.h"
#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "net/ListenerConfig.h"
#include "net/SocketStream.h"

namespace halvetra {

// The one listening socket and what it accepted. Accepts on the first loop
// and hands each connection to the next loop in turn, for its whole life.
// What a connection speaks is the accept handler's business. Started and
// stopped from the main thread; destroy it only after the loops have stopped,
// since accepted sockets travel to their loops with a pointer to it.
class Listener {
 public:
  static constexpr std::chrono::seconds kStopTimeLimit{10};
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
  // A shortage ends once accepting has gone this long without running short.
  static constexpr std::chrono::seconds kShortageQuietPeriod{10};

  // Takes an accepted socket on the loop it was given to. The token counts it
  // as open until released: stop() waits for that.
  using AcceptHandler =
      std::function<void(EventLoop& loop, StreamSocket socket, ConnectionTracker::Token token)>;

  // logger: where a failing accept is reported.
  Listener(EventLoopPool& loops, const ListenerConfig& config, LeveledLogger logger,
           AcceptHandler onAccept);

  // Binds and listens at address, then starts accepting; on failure nothing
  // is left listening and the error says which call failed. Main thread.
  std::optional<Error> start(const ListenAddress& address);

  // Tells every connection that the server is going away, closes the
  // listening socket and waits up to kStopTimeLimit for all of them to close.
  // False if they did not. Main thread, after start.
  bool stop();

  // The port the socket is bound to (the system's pick for port 0); 0 for a
  // Unix-domain socket.
  std::uint16_t boundPort() const { return boundPort_; }

 private:
  void doAccept();
  void acceptFailed(const asio::error_code& ec);
  void closeAcceptor();

  EventLoopPool& loops_;
  const ListenerConfig config_;
  LeveledLogger logger_;
  AcceptHandler onAccept_;
  std::shared_ptr<ConnectionTracker> tracker_;
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor_;
  asio::steady_timer retryTimer_;
  // When accepting last ran out of descriptors or memory; none before the first time.
  std::optional<std::chrono::steady_clock::time_point> lastShortage_;
  std::uint16_t boundPort_ = 0;
  // A Unix-domain socket file of our own making, removed again at stop.
  std::optional<std::string> socketFile_;
  ino_t socketInode_ = 0;
};

}  // namespace halvetra
