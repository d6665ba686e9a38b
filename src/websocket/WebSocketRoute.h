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

// What a route lets in: the extra headers for the 101, and what to do with
// the session once switched. admit carries what the route found out about
// the request (its room, its token's user), so that nothing is worked out twice.
struct UpgradeAdmission {
  std::vector<HttpHeader> headers;
  // Called once, on the session's thread, before its first frame is read.
  std::function<void(const std::shared_ptr<WebSocketSession>&)> admit;
};

// A route's answer to a handshake that passed the checks: the admission, or
// the error to answer instead of switching.
using UpgradeDecision = std::variant<UpgradeAdmission, StatusError>;

struct WebSocketRoute {
  std::vector<std::string> path;  // pieces; {""} is the root
  WebSocketSession::Limits limits;
  // Runs after the handshake checks pass, so their 400 and 426 come first.
  std::function<UpgradeDecision(const HttpRequest&)> shouldUpgrade;
};

// A request on the route: the admission, with the 101's headers in full,
// when it may switch, else the error to answer (the handshake checks' own,
// then the route's). Counted either way.
UpgradeDecision decideUpgrade(const WebSocketRoute& route, const HttpRequest& request);

// Registers GET on the route's path. Requests that ask for an upgrade and pass
// the checks switch to WebSocket; every other request there gets an error.
void registerWebSocketRoute(RouteTable& routes, WebSocketRoute route);

}  // namespace halvetra
