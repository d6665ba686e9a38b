#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "http/HttpMessage.h"
#include "http/RouteTable.h"
#include "http/StatusError.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

// A route's answer to a handshake that passed the checks: extra headers for
// the 101, or the error to answer instead of switching.
using UpgradeDecision = std::variant<std::vector<HttpHeader>, StatusError>;

struct WebSocketRoute {
  std::vector<std::string> path;  // pieces; {""} is the root
  WebSocketSession::Limits limits;
  // Runs after the handshake checks pass, so their 400 and 426 come first.
  std::function<UpgradeDecision(const HttpRequest&)> shouldUpgrade;
  // Called once per switched connection, on its thread, before its first frame is read.
  std::function<void(const HttpRequest&, const std::shared_ptr<WebSocketSession>&)> onUpgrade;
};

// Registers GET on the route's path. Requests that ask for an upgrade and pass
// the checks switch to WebSocket; every other request there gets an error.
void registerWebSocketRoute(RouteTable& routes, WebSocketRoute route);

}  // namespace halvetra
