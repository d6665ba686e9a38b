#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/HttpMessage.h"
#include "http/RequestParser.h"
#include "http/RouteTable.h"
#include "net/Connection.h"

namespace halvetra {

// What every connection of one HTTP server shares.
struct HttpServerShared {
  HttpServerShared(const RouteTable& routeTable, LeveledLogger applicationLogger)
      : routes(routeTable), logger(std::move(applicationLogger)) {}

  const RouteTable& routes;
  LeveledLogger logger;  // the application logger; requests copy it
  std::atomic<bool> listenerStopping{false};  // set once, when the server stops
};

// HTTP/1.x on a connection: reads requests, routes them, writes responses in
// request order, until a route switches the connection to another protocol.
// Lives on the connection's loop; not thread safe.
class HttpProtocol final : public Protocol, private RequestParser::Sink {
 public:
  // A connection that has not sent a whole request this long after it opened,
  // or after its last request, is closed: otherwise a peer could hold
  // descriptors forever by sending nothing, half a head, or half a body.
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // While answers this large wait to be written, no further request is parsed
  // or read: a peer that sends requests and reads nothing leaves them in its
  // own buffers, not in ours (until the request timeout closes it).
  static constexpr std::uint64_t kMaxWaitingAnswerBytes = std::uint64_t{64} * 1024;

  // A streamed body that reaches this many bytes is refused with 413.
  static constexpr std::size_t kBodyLimit = 16384;

  HttpProtocol(Connection& connection, std::shared_ptr<HttpServerShared> shared);

  // Starts a connection accepted by the server: HTTP speaks first.
  static void serve(const std::shared_ptr<Connection>& connection,
                    std::shared_ptr<HttpServerShared> shared);

  void onInput(std::span<char> bytes) override;
  void onInputEnd(const std::error_code& ec) override;
  void onDrained() override;
  void onClosed() override;
  void onListenerStopping() override;

 private:
  enum class State {
    Reading,             // parsing requests
    ClosingAfterWrites,  // no more requests; input is dropped, the sending side
                         // is shut once written, then the peer's end is awaited
    Switching,           // 101 queued; the connection goes to the route's protocol
  };
  // Where the current request stands.
  enum class Phase {
    Idle,        // between requests
    Head,        // head read, nothing handed on yet
    WholeBody,   // the whole body came in one piece; handed on at its end
    Collecting,  // streamed body read for the route, to its limit
    Answered,    // answered before its end; the rest is drained
  };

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
  void switchProtocols(SwitchProtocols&& change);
  void failParse(std::string_view error);
  void closeAfterWrites();
  void finishSwitch();

  Connection& connection_;
  std::shared_ptr<HttpServerShared> shared_;
  RequestParser parser_;
  asio::steady_timer requestTimer_;

  State state_ = State::Reading;
  Phase phase_ = Phase::Idle;
  bool listenerStopping_ = false;
  bool peerClosed_ = false;
  bool paused_ = false;  // answers wait beyond the bound; heldBytes_ is what was not parsed
  bool switchAfterWrites_ = false;  // the 101 came behind answers: the switch waits for them

  HttpRequest request_;
  std::optional<std::uint64_t> contentLength_;
  const Route* collectingFor_ = nullptr;

  std::function<void(SwitchedConnection&&)> takeOver_;
  Connection::Ticket switchResponse_ = Connection::kNoTicket;
  std::string heldBytes_;  // unparsed input: while paused, or after the upgrade request
};

}  // namespace halvetra
