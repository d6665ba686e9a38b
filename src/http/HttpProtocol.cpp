#include "http/HttpProtocol.h"

#include <exception>
#include <type_traits>

#include "http/DateCache.h"
#include "http/ResponseWriter.h"
#include "log/ErrorReport.h"
#include "text/ControlCharacters.h"
#include "text/KeptTexts.h"
#include "tls/TlsSession.h"

namespace halvetra {

HttpProtocol::HttpProtocol(Connection& connection, std::shared_ptr<HttpServerShared> shared)
    : connection_(connection),
      shared_(std::move(shared)),
      parser_(*this),
      requestTimer_(connection.loop().context()) {}

void HttpProtocol::serve(const std::shared_ptr<Connection>& connection,
                         std::shared_ptr<HttpServerShared> shared) {
  bool stopping = shared->listenerStopping;
  auto owned = std::make_unique<HttpProtocol>(*connection, std::move(shared));
  HttpProtocol& http = *owned;
  connection->start(std::move(owned));
  if (connection->closed()) return;
  // Accepted while the server was stopping: an idle connection, closed as any other.
  if (stopping) {
    http.onListenerStopping();
    return;
  }
  http.awaitRequest();
}

// The timer outlives this protocol when a switch replaces it, so its handler
// looks for it through the connection first.
void HttpProtocol::awaitRequest() {
  requestTimer_.expires_after(kRequestTimeout);
  requestTimer_.async_wait([connection = connection_.weak_from_this(),
                            self = this](const std::error_code& ec) {
    auto alive = connection.lock();
    if (ec || !alive || alive->closed() || alive->protocol() != self) return;
    if (self->state_ == State::Switching) return;
    log(self->shared_->logger, LogLevel::Debug,
        kept::kRequestTimedOut);
    alive->close();
  });
}

void HttpProtocol::onInput(std::span<char> bytes) {
  consume(bytes.data(), bytes.size());
}

void HttpProtocol::consume(const char* data, std::size_t size) {
  if (state_ == State::Reading) feed(data, size);  // otherwise input is dropped
  if (state_ == State::Switching && takeOver_ && !switchAfterWrites_) finishSwitch();
}

void HttpProtocol::feed(const char* data, std::size_t size) {
  while (size > 0 && state_ == State::Reading) {
    RequestParser::Result result = parser_.parse(data, size);
    data += result.consumed;
    size -= result.consumed;
    if (result.status == RequestParser::Status::Failed) {
      failParse(result.error);
      return;
    }
    if (result.status == RequestParser::Status::NeedMore) return;
    if (state_ == State::Reading && connection_.pendingBytes() >= kMaxWaitingAnswerBytes) {
      paused_ = true;
      break;
    }
  }
  // Kept for later: the next requests once the answers are out, or whatever
  // follows the upgrade request, which belongs to the new protocol.
  if (paused_ || state_ == State::Switching) heldBytes_.assign(data, size);
  if (paused_ || switchAfterWrites_) connection_.pauseInput();
}

// The answers are out: on with what was held back, then with reading.
void HttpProtocol::resume() {
  paused_ = false;
  std::string held = std::exchange(heldBytes_, {});
  consume(held.data(), held.size());
  if (!paused_ && !connection_.closed()) connection_.resumeInput();
}

// The peer's end, or a failed read.
void HttpProtocol::onInputEnd(const std::error_code& ec) {
  // Below info: a port scan or a plain request on a TLS port is no news.
  if (TlsSession::isTlsError(ec)) {
    log(shared_->logger, LogLevel::Debug,
        "Closing connection after a TLS failure: " + ec.message());
  }
  peerClosed_ = true;
  // Answers already queued still go out, unless the peer reset the connection
  // (then the write fails and closes).
  if (!connection_.writesPending()) connection_.close();
}

void HttpProtocol::onHead(HttpRequest&& head,
                                         std::optional<std::uint64_t> contentLength) {
  request_ = std::move(head);
  request_.requestId = newRequestId();
  request_.logger = shared_->logger;
  request_.logger.metadata["request-id"] = request_.requestId;
  contentLength_ = contentLength;
  collectingFor_ = nullptr;
  phase_ = Phase::Head;
  log(request_.logger, LogLevel::Trace, [&] {
    return std::string(kept::kDecodedPart) + "head " + request_.method + " " +
           redactedTarget(request_.target, kAccessTokenParameter);
  });
}

void HttpProtocol::onBodyPiece(std::string_view piece) {
  log(request_.logger, LogLevel::Trace, [&] {
    return std::string(kept::kDecodedPart) + "body piece of " + std::to_string(piece.size()) + " bytes";
  });
  switch (phase_) {
    case Phase::Head:
      if (contentLength_ && piece.size() == *contentLength_) {
        // The whole body came with the first piece: hand the request on complete.
        request_.body.assign(piece);
        phase_ = Phase::WholeBody;
        return;
      }
      // A streamed body: the request is handed on now, the rest follows.
      collectingFor_ = route();
      if (!collectingFor_) {
        phase_ = Phase::Answered;
        return;
      }
      phase_ = Phase::Collecting;
      collect(piece);
      return;
    case Phase::Collecting:
      collect(piece);
      return;
    case Phase::Answered:
      log(request_.logger, LogLevel::Trace,
          kept::kDrainingBody);
      return;
    case Phase::Idle:
    case Phase::WholeBody:
      return;
  }
}

void HttpProtocol::collect(std::string_view piece) {
  if (request_.body.size() + piece.size() >= kBodyLimit) {
    phase_ = Phase::Answered;
    answerError(payloadTooLargeError());
    return;
  }
  request_.body.append(piece);
}

void HttpProtocol::onMessageEnd() {
  log(request_.logger, LogLevel::Trace, [] { return std::string(kept::kDecodedPart) + "end"; });
  if (phase_ == Phase::Head || phase_ == Phase::WholeBody) {
    if (const Route* found = route()) runRoute(*found);
  } else if (phase_ == Phase::Collecting) {
    runRoute(*collectingFor_);
  }
  phase_ = Phase::Idle;
  if (!connection_.closed() && state_ != State::Switching) awaitRequest();
  if (listenerStopping_ && !connection_.closed()) {
    log(shared_->logger, LogLevel::Debug, kept::kInFlightDone);
    if (state_ == State::Reading) closeAfterWrites();
  }
}

const Route* HttpProtocol::route() {
  std::string_view path = targetPath(request_.target);
  log(request_.logger, LogLevel::Info, [&] {
    // The decoded path is the peer's, %0A or %1B included.
    std::string line = request_.method + " ";
    appendEscapingControlCharacters(line, percentDecodedPath(path));
    return line;
  });
  const Route* found = shared_->routes.find(request_.method, path);
  if (!found) answerError(notFoundError());
  return found;
}

void HttpProtocol::runRoute(const Route& route) {
  RouteResult result;
  try {
    result = route.handler(request_);
  } catch (const std::exception& e) {
    result = Error::withDescription(e.what());
  }
  std::visit(
      [this](auto& answer) {
        using T = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<T, HttpResponse>) {
          respond(answer);
        } else if constexpr (std::is_same_v<T, StatusError>) {
          answerError(answer);
        } else if constexpr (std::is_same_v<T, Error>) {
          reportError(request_.logger, answer);
          respond(errorResponse(StatusError{500, std::string(kept::kServerErrorReason), {}}));
        } else {
          switchProtocols(std::move(answer));
        }
      },
      result);
}

void HttpProtocol::answerError(const StatusError& error) {
  reportError(request_.logger, error.toError());
  respond(errorResponse(error));
}

void HttpProtocol::respond(const HttpResponse& response) {
  if (connection_.closed() || state_ != State::Reading) return;
  bool keepAlive = request_.keepAlive && !listenerStopping_;
  connection_.queue(std::make_shared<const std::string>(
      serializeResponse(response, keepAlive, request_.method == "HEAD",
                        DateCache::now(connection_.loop().context()))));
  if (!keepAlive) state_ = State::ClosingAfterWrites;
}

// With nothing ahead of it the 101 waits in the queue unwritten, and the new
// protocol's first frames leave with it. Behind earlier answers it is written
// after them and the switch waits until all are out: the new protocol then
// starts with nothing of HTTP's queued against its own limits.
void HttpProtocol::switchProtocols(SwitchProtocols&& change) {
  if (connection_.closed() || state_ != State::Reading) return;
  switchAfterWrites_ = connection_.writesPending();
  switchResponse_ = connection_.queue(std::make_shared<const std::string>(
      serializeSwitchingProtocols(change.headers, DateCache::now(connection_.loop().context()))));
  takeOver_ = std::move(change.takeOver);
  state_ = State::Switching;
}

void HttpProtocol::failParse(std::string_view error) {
  log(shared_->logger, LogLevel::Debug, std::string(kept::kUnparsedRequest) + std::string(error));
  closeAfterWrites();
}

// No more requests: the sending side is shut once what is queued has gone.
void HttpProtocol::closeAfterWrites() {
  state_ = State::ClosingAfterWrites;
  if (!connection_.writesPending()) connection_.shutdownSend();
}

void HttpProtocol::onDrained() {
  if (peerClosed_) {
    connection_.close();
  } else if (state_ == State::ClosingAfterWrites) {
    connection_.shutdownSend();
  } else if (state_ == State::Switching && takeOver_) {
    finishSwitch();
  } else if (paused_) {
    resume();
  }
}

// Nothing of this protocol is used once the route has taken over.
void HttpProtocol::finishSwitch() {
  requestTimer_.cancel();
  auto takeOver = std::move(takeOver_);
  takeOver_ = nullptr;
  if (paused_ || switchAfterWrites_) connection_.resumeInput();
  takeOver(SwitchedConnection{connection_, switchResponse_, std::move(heldBytes_),
                              std::move(request_)});
}

void HttpProtocol::onListenerStopping() {
  connection_.loop().assertInLoopThread();
  if (connection_.closed() || state_ == State::Switching) return;
  if (phase_ == Phase::Idle) {
    log(shared_->logger, LogLevel::Trace,
        kept::kIdleClosedOnStop);
    connection_.close();
    return;
  }
  log(shared_->logger, LogLevel::Debug, kept::kRequestInFlight);
  log(shared_->logger, LogLevel::Trace, kept::kNoMoreKeepAlive);
  listenerStopping_ = true;
}

void HttpProtocol::onClosed() { requestTimer_.cancel(); }

}  // namespace halvetra
