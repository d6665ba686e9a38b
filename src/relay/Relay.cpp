#include "relay/Relay.h"

#include <algorithm>

#include "log/ConsoleLogSink.h"
#include "relay/RelayMessage.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

void Relay::admit(const std::shared_ptr<WebSocketSession>& session) {
  writeTraceLine("websocket connected");
  session->setKeepAliveInterval(keepAliveInterval_);
  clients_.insert(session);
  session->setHandler(shared_from_this());
}

void Relay::onText(WebSocketSession& sender, std::string&& text) {
  relayText(text, clients_, sender);
}

void Relay::onClosed(WebSocketSession& session) { clients_.remove(session.shared_from_this()); }

void relayText(const std::string& text, ClientSet& clients, const WebSocketSession& sender) {
  RelayDecision decision = classifyRelayMessage(text);
  if (decision.kind == RelayDecision::Kind::Malformed) {
    writeTraceLine(decision.text);
    return;
  }
  if (decision.kind == RelayDecision::Kind::Ignore) return;

  writeTraceLine("TYPE " + decision.text);
  auto members = clients.snapshot();
  auto recipients = static_cast<std::size_t>(std::count_if(
      members.begin(), members.end(), [&](const auto& member) { return member.get() != &sender; }));
  if (recipients == 0) return;
  // One line per recipient, queued under one lock; the frame is encoded once and shared.
  writeTraceLine("SEND TO SOCKET", recipients);
  auto frame = std::make_shared<const std::string>(encodeFrame(Opcode::Text, text));
  for (const auto& member : members) {
    if (member.get() != &sender) member->sendFrame(frame);
  }
}

}  // namespace halvetra
