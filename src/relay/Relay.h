#pragma once

#include <memory>
#include <string>

#include "http/HttpMessage.h"
#include "relay/ClientSet.h"

namespace halvetra {

class ClientConnection;

// Makes a freshly switched connection a member of the relay: traces it,
// starts its keep-alive, adds it to clients, removes it again when it closes,
// and relays each of its text messages. On the connection's thread.
void admitConnection(const std::shared_ptr<ClientSet>& clients, const HttpRequest& request,
                     const std::shared_ptr<ClientConnection>& connection);

// Forwards text, unchanged, to every member of clients but the sender when it
// is a JSON object with a string "type"; otherwise drops it, tracing the JSON
// reader's complaint if it has one. On the sender's thread.
void relayText(const std::string& text, ClientSet& clients, const ClientConnection& sender);

}  // namespace halvetra
