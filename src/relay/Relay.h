#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "relay/ClientSet.h"
#include "websocket/WebSocketSession.h"

namespace halvetra {

// The relay's members and its side of every member session. One object
// serves every session, so a member costs no handler of its own.
class Relay final : public WebSocketSession::Handler, public std::enable_shared_from_this<Relay> {
 public:
  // keepAliveInterval: how often each member is pinged; one without an answer is closed.
  explicit Relay(std::chrono::steady_clock::duration keepAliveInterval)
      : keepAliveInterval_(keepAliveInterval) {}

  // Makes a freshly switched session a member: traces it, starts its
  // keep-alive, relays each of its text messages and removes it again when it
  // closes. On the session's thread.
  void admit(const std::shared_ptr<WebSocketSession>& session);

 private:
  void onText(WebSocketSession& sender, std::string&& text) override;
  void onClosed(WebSocketSession& session) override;

  const std::chrono::steady_clock::duration keepAliveInterval_;
  ClientSet clients_;
};

// Forwards text, unchanged, to every member of clients but the sender when it
// is a JSON object with a string "type"; otherwise drops it, tracing the JSON
// reader's complaint if it has one. On the sender's thread.
void relayText(const std::string& text, ClientSet& clients, const WebSocketSession& sender);

}  // namespace halvetra
