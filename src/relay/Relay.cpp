#include "relay/Relay.h"

#include "log/ConsoleLogSink.h"
#include "relay/RelayConfig.h"
#include "relay/RelayMessage.h"
#include "websocket/ClientConnection.h"
#include "websocket/Frame.h"

namespace halvetra {

void admitConnection(const std::shared_ptr<ClientSet>& clients, const HttpRequest&,
                     const std::shared_ptr<ClientConnection>& connection) {
  writeTraceLine("websocket connected");
  connection->setKeepAliveInterval(RelayConfig::kKeepAliveInterval);
  clients->insert(connection);
  // The connection lets go of its handlers when it closes, so holding it here is no cycle.
  connection->addCloseHandler([clients, connection] { clients->remove(connection); });
  connection->setTextHandler([clients](ClientConnection& sender, std::string&& text) {
    relayText(text, *clients, sender);
  });
}

void relayText(const std::string& text, ClientSet& clients, const ClientConnection& sender) {
  RelayDecision decision = classifyRelayMessage(text);
  if (decision.kind == RelayDecision::Kind::Malformed) {
    writeTraceLine(decision.text);
    return;
  }
  if (decision.kind == RelayDecision::Kind::Ignore) return;

  writeTraceLine("TYPE " + decision.text);
  // Encoded once, on the first recipient, and shared by all of them.
  ClientConnection::Frame frame;
  for (const auto& member : clients.snapshot()) {
    if (member.get() == &sender) continue;
    writeTraceLine("SEND TO SOCKET");
    if (!frame) frame = std::make_shared<const std::string>(encodeFrame(Opcode::Text, text));
    member->sendFrame(frame);
  }
}

}  // namespace halvetra
