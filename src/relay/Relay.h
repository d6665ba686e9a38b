#pragma once

#include <memory>
#include <string>

#include "relay/ClientSet.h"
#include "websocket/ClientConnection.h"

namespace halvetra {

// The relay's members and its side of every member connection. One object
// serves every connection, so a member costs no handler of its own.
class Relay final : public ClientConnection::Handler, public std::enable_shared_from_this<Relay> {
 public:
  // Makes a freshly switched connection a member: traces it, starts its
  // keep-alive, relays each of its text messages and removes it again when it
  // closes. On the connection's thread.
  void admit(const std::shared_ptr<ClientConnection>& connection);

 private:
  void onText(ClientConnection& sender, std::string&& text) override;
  void onClosed(ClientConnection& connection) override;

  ClientSet clients_;
};

// Forwards text, unchanged, to every member of clients but the sender when it
// is a JSON object with a string "type"; otherwise drops it, tracing the JSON
// reader's complaint if it has one. On the sender's thread.
void relayText(const std::string& text, ClientSet& clients, const ClientConnection& sender);

}  // namespace halvetra
