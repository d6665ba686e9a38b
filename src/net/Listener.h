#pragma once

#include <sys/socket.h>
#include <sys/types.h>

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
#include "net/Poller.h"

namespace halvetra {

// The one listening socket and what it accepted. Accepts on the first loop
// and hands each connection to the next loop in turn, for its whole life.
// What a connection speaks is the accept handler's business. Started and
// stopped from the main thread; destroy it after stop(), or once the loops
// have stopped, and before they are destroyed.
class Listener : private Poller::Watcher {
 public:
  static constexpr std::chrono::seconds kStopTimeLimit{10};
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
  // A shortage ends once accepting has gone this long without running short.
  static constexpr std::chrono::seconds kShortageQuietPeriod{10};

  // The most connections one turn of the first loop accepts, so that a
  // flood of them leaves its other connections their turn.
  static constexpr int kAcceptBatch = 64;
  // Descriptors left free for each loop, beyond those in use at the start,
  // for every loop to get its poller's set.
  static constexpr std::size_t kSparePerLoop = 16;

  // Takes an accepted socket, non-blocking, on the loop it was given to; the
  // handler owns the descriptor. The token counts it as open until released:
  // stop() waits for that.
  using AcceptHandler =
      std::function<void(EventLoop& loop, int fd, ConnectionTracker::Token token)>;

  // logger: where a failing accept is reported.
  Listener(EventLoopPool& loops, const ListenerConfig& config, LeveledLogger logger,
           AcceptHandler onAccept);
  ~Listener();

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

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
  void onReady(std::uint32_t events) override;
  EventLoop& nextServing();
  void acceptFailed(int number);
  void closeAcceptor();

  EventLoopPool& loops_;
  const ListenerConfig config_;
  LeveledLogger logger_;
  // Shared with the posts that carry accepted sockets, which may outlive the listener.
  std::shared_ptr<const AcceptHandler> onAccept_;
  std::shared_ptr<ConnectionTracker> tracker_;
  int fd_ = -1;  // the listening socket, on the first loop's poller
  bool accepting_ = false;  // false while a shortage waits for its retry
  asio::steady_timer retryTimer_;
  // When accepting last ran out of descriptors or memory; none before the first time.
  std::optional<std::chrono::steady_clock::time_point> lastShortage_;
  std::uint16_t boundPort_ = 0;
  // A Unix-domain socket file of our own making, removed again at stop.
  std::optional<std::string> socketFile_;
  ino_t socketInode_ = 0;
};

}  // namespace halvetra
