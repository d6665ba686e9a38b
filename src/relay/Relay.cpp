#include "relay/Relay.h"

#include <algorithm>

#include "log/ConsoleLogSink.h"
#include "metrics/Counters.h"
#include "relay/RelayMessage.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

void Relay::admit(const std::shared_ptr<WebSocketSession>& session) {
  writeTraceLine("websocket connected");
  count(Counter::PeersJoined);
  session->setKeepAliveInterval(keepAliveInterval_);
  clients_.insert(session);
  session->setHandler(shared_from_this());
}

void Relay::onText(WebSocketSession& sender, std::string&& text) {
  relayText(text, clients_, sender);
}

void Relay::onClosed(WebSocketSession& session) {
  count(Counter::PeersLeft);
  clients_.remove(session.shared_from_this());
}

void relayText(const std::string& text, ClientSet& clients, const WebSocketSession& sender) {
  RelayDecision decision = classifyRelayMessage(text);
  switch (decision.kind) {
    case RelayDecision::Kind::Malformed:
      count(Counter::MessagesNotObject);
      writeTraceLine(decision.text);
      return;
    case RelayDecision::Kind::Array:
      count(Counter::MessagesNotObject);
      return;
    case RelayDecision::Kind::NoType:
      count(Counter::MessagesNoType);
      return;
    case RelayDecision::Kind::Forward:
      count(Counter::MessagesRelayed);
      break;
  }

  writeTraceLine("TYPE " + decision.text);
  auto members = clients.snapshot();
  auto recipients = static_cast<std::size_t>(std::count_if(
      members.begin(), members.end(), [&](const auto& member) { return member.get() != &sender; }));
  if (recipients == 0) return;
  count(Counter::Deliveries, recipients);
  count(Counter::DeliveredBytes, recipients * text.size());
  // One line per recipient, queued under one lock; the frame is encoded once and shared.
  writeTraceLine("SEND TO SOCKET", recipients);
  auto frame = std::make_shared<const std::string>(encodeFrame(Opcode::Text, text));
  for (const auto& member : members) {
    if (member.get() != &sender) member->sendFrame(frame);
  }
}

}  // namespace halvetra
