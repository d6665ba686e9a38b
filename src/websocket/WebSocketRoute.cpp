#include "websocket/WebSocketRoute.h"

#include "metrics/Counters.h"
#include "websocket/Handshake.h"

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
  if (auto* refusal = std::get_if<StatusError>(&key)) {
    countRefusal(*refusal);
    return *refusal;
  }
  UpgradeDecision decision = route.shouldUpgrade(request);
  if (auto* refusal = std::get_if<StatusError>(&decision)) {
    countRefusal(*refusal);
    return *refusal;
  }
  count(Counter::HandshakesSwitched);
  auto& admission = std::get<UpgradeAdmission>(decision);
  admission.headers = switchHeaders(std::move(admission.headers), std::get<std::string>(key));
  return decision;
}

}  // namespace halvetra
