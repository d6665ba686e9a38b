#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/HttpMessage.h"
#include "http/RouteTable.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

struct WebSocketRoute {
  std::vector<std::string> path;  // pieces; {""} is the root
  WebSocketSession::Limits limits;
  // Runs after the handshake checks pass: extra headers for the 101, or
  // nothing to refuse the switch.
  std::function<std::optional<std::vector<HttpHeader>>(const HttpRequest&)> shouldUpgrade;
  // Called once per switched connection, on its thread, before its first frame is read.
  std::function<void(const HttpRequest&, const std::shared_ptr<WebSocketSession>&)> onUpgrade;
};

// Registers GET on the route's path. Requests that ask for an upgrade and pass
// the checks switch to WebSocket; every other request there gets an error.
void registerWebSocketRoute(RouteTable& routes, WebSocketRoute route);

}  // namespace halvetra
