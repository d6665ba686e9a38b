/*
 * Turns a GET on a WebSocket route into either an error or a protocol switch. decideUpgrade runs
 * the handshake checks, then the route's own decision, counts the outcome and completes the 101's
 * headers. The registered handler passes those on with a callback, which opens the session, admits
 * it and then feeds it the bytes held during the switch.
 */
#include "websocket/WebSocketRoute.h"

#include "metrics/Counters.h"
#include "websocket/Handshake.h"
#include "websocket/WebSocketProtocol.h"

namespace halvetra {

namespace {

// A refused handshake, counted by its status; a status of a route's own
// choosing beyond these goes uncounted.
void countRefusal(const StatusError& refusal) {
  switch (refusal.status) {
    case 400:
      count(Counter::HandshakesBadRequest);
      break;
    case 401:
      count(Counter::HandshakesUnauthorized);
      break;
    case 403:
      count(Counter::HandshakesForbidden);
      break;
    case 426:
      count(Counter::HandshakesUpgradeRequired);
      break;
    default:
      break;
  }
}

}  // namespace

UpgradeDecision decideUpgrade(const WebSocketRoute& route, const HttpRequest& request) {
  auto key = checkHandshake(request);
  if (!key.ok()) {
    countRefusal(key.error());
    return key.error();
  }
  UpgradeDecision decision = route.shouldUpgrade(request);
  if (auto* refusal = std::get_if<StatusError>(&decision)) {
    countRefusal(*refusal);
    return *refusal;
  }
  count(Counter::HandshakesSwitched);
  auto& admission = std::get<UpgradeAdmission>(decision);
  admission.headers = switchHeaders(std::move(admission.headers), *key);
  return decision;
}

void registerWebSocketRoute(RouteTable& routes, WebSocketRoute route) {
  // The handler's capture keeps this one read-only route alive for as long as requests can reach
  // it.
  auto shared = std::make_shared<const WebSocketRoute>(std::move(route));
  routes.add("GET", shared->path, [shared](HttpRequest& request) -> RouteResult {
    UpgradeDecision decision = decideUpgrade(*shared, request);
    if (auto* refusal = std::get_if<StatusError>(&decision)) return *refusal;
    auto& admission = std::get<UpgradeAdmission>(decision);
    // The callback owns its limits and admit, because decision ends with this handler's return.
    return SwitchProtocols{
        std::move(admission.headers),
        [limits = shared->limits, admit = std::move(admission.admit)](SwitchedConnection&& switched) {
          WebSocketProtocol& session =
              WebSocketProtocol::open(switched.connection, limits, switched.response);
          // Admission comes first; what the peer sent meanwhile is read after it.
          admit(session.shared());
          // Text read before a handler is set would be dropped in onText; if admit closed the
          // connection, begin reads nothing.
          session.begin(std::move(switched.heldBytes));
        }};
  });
}

}  // namespace halvetra
