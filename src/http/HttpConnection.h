#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/HttpMessage.h"
#include "http/RequestParser.h"
#include "http/RouteTable.h"
#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "net/SocketStream.h"
#include "net/StreamConnection.h"

namespace halvetra {

// What every connection of one HTTP server shares.
template <typename Stream>
struct BasicHttpServerShared {
  BasicHttpServerShared(const BasicRouteTable<Stream>& routeTable, LeveledLogger applicationLogger,
                        std::optional<std::string> name)
      : routes(routeTable), logger(std::move(applicationLogger)), serverName(std::move(name)) {}

  const BasicRouteTable<Stream>& routes;
  LeveledLogger logger;  // the application logger; requests copy it
  std::optional<std::string> serverName;
  std::atomic<bool> goingAway{false};  // set once, when the server stops
};

// A connection that a route took away from HTTP. Handed to
// SwitchProtocols::takeOver on the connection's loop.
//
// When nothing was being written ahead of it, the 101 response is not sent
// yet: it is in response, and the new owner sends it before anything else, so
// that it leaves together with the new protocol's first bytes. Otherwise it
// has been written and response is empty.
template <typename Stream>
struct BasicSwitchedConnection {
  EventLoop& loop;
  Stream stream;
  HttpRequest request;
  std::string response;
  std::string heldBytes;           // what the peer sent after the request, unparsed
  ConnectionTracker::Token token;  // keep while open: the listener's stop waits for it
};

// One accepted connection while it speaks HTTP/1.x: reads requests, routes
// them, writes responses in request order. Lives on one loop; not thread safe.
// Stream is SocketStream in the server (HttpConnection), or a test's own.
template <typename Stream>
class BasicHttpConnection
    : public LoopConnection,
      public std::enable_shared_from_this<BasicHttpConnection<Stream>>,
      public StreamConnection<BasicHttpConnection<Stream>, Stream, std::string>,
      private RequestParser::Sink {
  using Base = StreamConnection<BasicHttpConnection<Stream>, Stream, std::string>;
  friend Base;

 public:
  using Shared = BasicHttpServerShared<Stream>;

  // A connection that has not sent a whole request this long after it opened,
  // or after its last request, is closed: otherwise a peer could hold
  // descriptors forever by sending nothing, half a head, or half a body.
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // While answers this large wait to be written, no further request is parsed
  // or read: a peer that sends requests and reads nothing leaves them in its
  // own buffers, not in ours (until the request timeout closes it).
  static constexpr std::uint64_t kMaxWaitingAnswerBytes = std::uint64_t{64} * 1024;

  BasicHttpConnection(EventLoop& eventLoop, Stream stream, std::shared_ptr<Shared> shared,
                      ConnectionTracker::Token token);

  // Registers with the loop and starts reading. Loop thread.
  void start();

  // Loop thread.
  void goAway() override;
  void closeNow() override;

 private:
  using Route = BasicRoute<Stream>;
  using Base::close;
  using Base::closed;
  using Base::flushNow;
  using Base::loop;
  using Base::pendingBytes;
  using Base::queueWrite;
  using Base::shutdownSend;
  using Base::writeInFlight;
  using Base::writesPending;

  enum class State {
    Reading,             // parsing requests
    ClosingAfterWrites,  // no more requests; input is dropped, the sending side
                         // is shut once written, then the peer's end is awaited
    Switching,           // 101 answered; the stream goes to the route (see SwitchedConnection)
  };
  // Where the current request stands.
  enum class Phase {
    Idle,        // between requests
    Head,        // head read, nothing handed on yet
    WholeBody,   // the whole body came in one piece; handed on at its end
    Collecting,  // streamed body read for the route, to its limit
    Answered,    // answered before its end; the rest is drained
  };

  // The stream's events.
  std::shared_ptr<BasicHttpConnection> self() { return this->shared_from_this(); }
  bool wantsInput() const { return state_ != State::Switching && !paused_; }
  void onInput(std::span<char> bytes);
  void onInputEnd(const asio::error_code& ec);
  void onWritesDrained();
  void onStreamClosed();

  void awaitRequest();
  void consume(const char* data, std::size_t size);
  void feed(const char* data, std::size_t size);
  void resume();

  void onHead(HttpRequest&& head, std::optional<std::uint64_t> contentLength) override;
  void onBodyPiece(std::string_view piece) override;
  void onMessageEnd() override;

  // Logs the request and finds its route; answers 404 itself when there is none.
  const Route* route();
  // Adds a piece of a streamed body, or refuses the body once it reaches the limit.
  void collect(std::string_view piece);
  void runRoute(const Route& route);
  void respond(const HttpResponse& response);
  void answerError(const StatusError& error);
  void switchProtocols(BasicSwitchProtocols<Stream>&& change);
  void failParse(std::string_view error);
  void closeAfterWrites();
  void finishSwitch();

  std::shared_ptr<Shared> shared_;
  RequestParser parser_;
  asio::steady_timer requestTimer_;

  State state_ = State::Reading;
  Phase phase_ = Phase::Idle;
  bool goingAway_ = false;
  bool peerClosed_ = false;
  bool paused_ = false;  // answers wait beyond the bound; heldBytes_ is what was not parsed

  HttpRequest request_;
  std::optional<std::uint64_t> contentLength_;
  const Route* collectingFor_ = nullptr;

  std::function<void(BasicSwitchedConnection<Stream>&&)> takeOver_;
  std::string heldBytes_;       // unparsed input: while paused, or after the upgrade request
  std::string switchResponse_;  // the 101, when it goes to the route unwritten
};

// The server's connections, over a socket, compiled once in HttpConnection.cpp.
using HttpServerShared = BasicHttpServerShared<SocketStream>;
using SwitchedConnection = BasicSwitchedConnection<SocketStream>;
extern template class BasicHttpConnection<SocketStream>;
using HttpConnection = BasicHttpConnection<SocketStream>;

}  // namespace halvetra
