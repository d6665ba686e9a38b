#pragma once

// The HTTP connection's definitions, for the translation units that
// instantiate it: HttpConnection.cpp for the socket, tests for their own streams.

#include <exception>
#include <type_traits>

#include "http/DateCache.h"
#include "http/HttpConnection.h"
#include "http/ResponseWriter.h"
#include "log/ErrorReport.h"
#include "text/ControlCharacters.h"
#include "tls/TlsSession.h"

namespace halvetra {

template <typename Stream>
BasicHttpConnection<Stream>::BasicHttpConnection(EventLoop& eventLoop, Stream stream,
                                                 std::shared_ptr<Shared> shared,
                                                 ConnectionTracker::Token token)
    : Base(eventLoop, std::move(stream), std::move(token)),
      shared_(std::move(shared)),
      parser_(*this),
      requestTimer_(eventLoop.context()) {}

template <typename Stream>
void BasicHttpConnection<Stream>::start() {
  if (!this->open()) return;
  // Accepted while the server was stopping: an idle connection, closed as any other.
  if (shared_->goingAway) {
    goAway();
    return;
  }
  awaitRequest();
  this->armRead();
}

template <typename Stream>
void BasicHttpConnection<Stream>::awaitRequest() {
  requestTimer_.expires_after(kRequestTimeout);
  requestTimer_.async_wait([self = self()](const asio::error_code& ec) {
    if (ec || self->closed() || self->state_ == State::Switching) return;
    log(self->shared_->logger, LogLevel::Debug,
        "Closing HTTP connection that sent no whole request in time");
    self->close();
  });
}

template <typename Stream>
void BasicHttpConnection<Stream>::onInput(std::span<char> bytes) {
  consume(bytes.data(), bytes.size());
}

template <typename Stream>
void BasicHttpConnection<Stream>::consume(const char* data, std::size_t size) {
  if (state_ == State::Reading) feed(data, size);  // otherwise input is dropped
  if (state_ == State::Switching && !switchResponse_.empty()) finishSwitch();
}

template <typename Stream>
void BasicHttpConnection<Stream>::feed(const char* data, std::size_t size) {
  while (size > 0 && state_ == State::Reading) {
    RequestParser::Result result = parser_.parse(data, size);
    data += result.consumed;
    size -= result.consumed;
    if (result.status == RequestParser::Status::Failed) {
      failParse(result.error);
      return;
    }
    if (result.status == RequestParser::Status::NeedMore) return;
    if (state_ == State::Reading && pendingBytes() >= kMaxWaitingAnswerBytes) {
      paused_ = true;
      break;
    }
  }
  // Kept for later: the next requests once the answers are out, or whatever
  // follows the upgrade request, which belongs to the new protocol.
  if (paused_ || state_ == State::Switching) heldBytes_.assign(data, size);
}

// The answers are out: on with what was held back, then with reading.
template <typename Stream>
void BasicHttpConnection<Stream>::resume() {
  paused_ = false;
  std::string held = std::exchange(heldBytes_, {});
  consume(held.data(), held.size());
  if (!closed() && wantsInput()) this->armRead();
}

// The peer's end, or a failed read.
template <typename Stream>
void BasicHttpConnection<Stream>::onInputEnd(const asio::error_code& ec) {
  // Below info: a port scan or a plain request on a TLS port is no news.
  if (TlsSession::isTlsError(ec)) {
    log(shared_->logger, LogLevel::Debug,
        "Closing connection after a TLS failure: " + ec.message());
  }
  peerClosed_ = true;
  // Answers already queued still go out, unless the peer reset the connection
  // (then the write fails and closes).
  if (!writesPending()) close();
}

template <typename Stream>
void BasicHttpConnection<Stream>::onHead(HttpRequest&& head,
                                         std::optional<std::uint64_t> contentLength) {
  request_ = std::move(head);
  request_.requestId = newRequestId();
  request_.logger = shared_->logger;
  request_.logger.metadata["request-id"] = request_.requestId;
  contentLength_ = contentLength;
  collectingFor_ = nullptr;
  phase_ = Phase::Head;
  log(request_.logger, LogLevel::Trace, [&] {
    return "Decoded HTTP part: head " + request_.method + " " +
           redactedTarget(request_.target, kAccessTokenParameter);
  });
}

template <typename Stream>
void BasicHttpConnection<Stream>::onBodyPiece(std::string_view piece) {
  log(request_.logger, LogLevel::Trace, [&] {
    return "Decoded HTTP part: body piece of " + std::to_string(piece.size()) + " bytes";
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
          "Response already sent, draining unhandled request stream.");
      return;
    case Phase::Idle:
    case Phase::WholeBody:
      return;
  }
}

template <typename Stream>
void BasicHttpConnection<Stream>::collect(std::string_view piece) {
  if (request_.body.size() + piece.size() >= collectingFor_->bodyLimit) {
    phase_ = Phase::Answered;
    answerError(payloadTooLargeError());
    return;
  }
  request_.body.append(piece);
}

template <typename Stream>
void BasicHttpConnection<Stream>::onMessageEnd() {
  log(request_.logger, LogLevel::Trace, "Decoded HTTP part: end");
  if (phase_ == Phase::Head || phase_ == Phase::WholeBody) {
    if (const Route* found = route()) runRoute(*found);
  } else if (phase_ == Phase::Collecting) {
    runRoute(*collectingFor_);
  }
  phase_ = Phase::Idle;
  if (!closed() && state_ != State::Switching) awaitRequest();
  if (goingAway_ && !closed()) {
    log(shared_->logger, LogLevel::Debug, "In-flight request has completed");
    if (state_ == State::Reading) closeAfterWrites();
  }
}

template <typename Stream>
const BasicRoute<Stream>* BasicHttpConnection<Stream>::route() {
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

template <typename Stream>
void BasicHttpConnection<Stream>::runRoute(const Route& route) {
  BasicRouteResult<Stream> result;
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
          respond(errorResponse(StatusError{500, "Something went wrong.", {}}));
        } else {
          switchProtocols(std::move(answer));
        }
      },
      result);
}

template <typename Stream>
void BasicHttpConnection<Stream>::answerError(const StatusError& error) {
  reportError(request_.logger, error.toError());
  respond(errorResponse(error));
}

template <typename Stream>
void BasicHttpConnection<Stream>::respond(const HttpResponse& response) {
  if (closed() || state_ != State::Reading) return;
  bool keepAlive = request_.keepAlive && !goingAway_;
  HttpResponse withServer;
  const HttpResponse* out = &response;
  if (shared_->serverName) {
    withServer = response;
    withServer.headers.push_back({"server", *shared_->serverName});
    out = &withServer;
  }
  queueWrite(serializeResponse(*out, keepAlive, request_.method == "HEAD",
                               DateCache::now(loop().context())));
  flushNow();
  if (!keepAlive) state_ = State::ClosingAfterWrites;
}

// With nothing ahead of it, the 101 goes to the route unwritten (one write
// for it and the first frames instead of two); behind earlier answers it is
// written here and the switch waits for the writes to finish.
template <typename Stream>
void BasicHttpConnection<Stream>::switchProtocols(BasicSwitchProtocols<Stream>&& change) {
  if (closed() || state_ != State::Reading) return;
  std::string response =
      serializeSwitchingProtocols(change.headers, DateCache::now(loop().context()));
  if (!writesPending()) {
    switchResponse_ = std::move(response);
  } else {
    queueWrite(std::move(response));
    flushNow();
  }
  takeOver_ = std::move(change.takeOver);
  state_ = State::Switching;
}

template <typename Stream>
void BasicHttpConnection<Stream>::failParse(std::string_view error) {
  log(shared_->logger, LogLevel::Debug, "Unhandled HTTP server error: " + std::string(error));
  closeAfterWrites();
}

// No more requests: the sending side is shut once what is queued has gone.
template <typename Stream>
void BasicHttpConnection<Stream>::closeAfterWrites() {
  state_ = State::ClosingAfterWrites;
  if (!writeInFlight()) shutdownSend();
}

template <typename Stream>
void BasicHttpConnection<Stream>::onWritesDrained() {
  if (peerClosed_) {
    close();
  } else if (state_ == State::ClosingAfterWrites) {
    shutdownSend();
  } else if (state_ == State::Switching) {
    finishSwitch();
  } else if (paused_) {
    resume();
  }
}

template <typename Stream>
void BasicHttpConnection<Stream>::finishSwitch() {
  typename Base::Released released = this->release();
  auto takeOver = std::move(takeOver_);
  takeOver(BasicSwitchedConnection<Stream>{loop(), std::move(released.stream), std::move(request_),
                                           std::move(switchResponse_), std::move(heldBytes_),
                                           std::move(released.token)});
}

template <typename Stream>
void BasicHttpConnection<Stream>::goAway() {
  loop().assertInLoopThread();
  if (closed() || state_ == State::Switching) return;
  if (phase_ == Phase::Idle) {
    log(shared_->logger, LogLevel::Trace,
        "Closing keep-alive HTTP connection since server is going away");
    close();
    return;
  }
  log(shared_->logger, LogLevel::Debug, "A request is currently in-flight");
  log(shared_->logger, LogLevel::Trace, "HTTP handler will no longer respect keep-alive");
  goingAway_ = true;
}

template <typename Stream>
void BasicHttpConnection<Stream>::closeNow() {
  loop().assertInLoopThread();
  close();
}

template <typename Stream>
void BasicHttpConnection<Stream>::onStreamClosed() {
  requestTimer_.cancel();
}

}  // namespace halvetra
