#include "relay/Relay.h"

#include <algorithm>

#include "log/ConsoleLogSink.h"
#include "relay/RelayConfig.h"
#include "relay/RelayMessage.h"
#include "websocket/ClientConnection.h"
#include "websocket/Frame.h"

namespace halvetra {

void Relay::admit(const std::shared_ptr<ClientConnection>& connection) {
  writeTraceLine("websocket connected");
  connection->setKeepAliveInterval(RelayConfig::kKeepAliveInterval);
  clients_.insert(connection);
  connection->setHandler(shared_from_this());
}

void Relay::onText(ClientConnection& sender, std::string&& text) {
  relayText(text, clients_, sender);
}

void Relay::onClosed(ClientConnection& connection) {
  clients_.remove(connection.shared_from_this());
}

void relayText(const std::string& text, ClientSet& clients, const ClientConnection& sender) {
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
