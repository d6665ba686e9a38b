#pragma once

#include <memory>
#include <string>

#include "net/Connection.h"
#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "support/TestTransport.h"
#include "websocket/WebSocketProtocol.h"

namespace halvetra {

// A WebSocket session over an in-memory transport, as the switch leaves one:
// its connection started, the 101 (when given) queued first and unwritten.
// The session lives as long as the connection does.
struct TestSession {
  std::shared_ptr<Connection> connection;
  WebSocketProtocol* session = nullptr;

  WebSocketProtocol* operator->() const { return session; }
};

inline TestSession openTestSession(EventLoop& loop, std::shared_ptr<TestPeer> peer,
                                   ConnectionTracker::Token token,
                                   const WebSocketSession::Limits& limits,
                                   const std::string& response = "") {
  TestSession made;
  made.connection = std::make_shared<Connection>(
      loop, std::make_unique<TestTransport>(std::move(peer)), std::move(token));
  Connection::Ticket ticket = Connection::kNoTicket;
  if (!response.empty()) ticket = made.connection->queue(std::make_shared<const std::string>(response));
  auto owned = std::make_unique<WebSocketProtocol>(*made.connection, limits, ticket);
  made.session = owned.get();
  made.connection->start(std::move(owned));
  return made;
}

}  // namespace halvetra
