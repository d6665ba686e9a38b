#include "websocket/WebSocketRoute.h"

#include "http/HttpConnection.h"
#include "metrics/Counters.h"
#include "websocket/Handshake.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

namespace {

// A refused handshake, counted by its status; a status of a route's own
// choosing beyond these goes uncounted.
void countRefusal(const StatusError& refusal) {
  switch (refusal.status) {
    case 400:
      count(Counter::HandshakesBadRequest);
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

void registerWebSocketRoute(RouteTable& routes, WebSocketRoute route) {
  auto shared = std::make_shared<const WebSocketRoute>(std::move(route));
  routes.add("GET", shared->path, [shared](HttpRequest& request) -> RouteResult {
    auto key = checkHandshake(request);
    if (auto* refusal = std::get_if<StatusError>(&key)) {
      countRefusal(*refusal);
      return *refusal;
    }
    UpgradeDecision decision = shared->shouldUpgrade(request);
    if (auto* refusal = std::get_if<StatusError>(&decision)) {
      countRefusal(*refusal);
      return *refusal;
    }
    count(Counter::HandshakesSwitched);
    return SwitchProtocols{switchHeaders(std::get<std::vector<HttpHeader>>(std::move(decision)),
                                         std::get<std::string>(key)),
                           [shared](SwitchedConnection&& switched) {
                             auto session = std::make_shared<SocketWebSocketSession>(
                                 switched.loop, std::move(switched.stream), shared->limits,
                                 std::move(switched.token), std::move(switched.response));
                             // Admission comes first; what the peer sent meanwhile is read
                             // after it.
                             shared->onUpgrade(switched.request, session);
                             session->start(std::move(switched.heldBytes));
                           }};
  });
}

}  // namespace halvetra
