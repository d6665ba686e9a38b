// A whole HTTP connection: the real connection speaking HTTP over the
// in-memory transport, with the relay's kind of route table (the WebSocket
// route at the root, behind an origin allowlist and room names) and an echo
// route, driven by a script of steps decoded from the input
// (ConversationDriver.h). The peer queues requests built from fuzzed pieces,
// raw bytes and WebSocket frames, and sends what it queued in chunks of
// fuzzed size, so requests come pipelined, split anywhere, with bodies that
// arrive after an early answer and are drained; the server may start
// stopping; and the peer takes the steps every conversation has (writes held
// back or taken a few bytes at a time, its end or a failed read, and after a
// switch keep-alive time and other peers' messages queued to the session).
//
// After every step the loop runs until idle, and then, besides the rules
// every conversation keeps:
// - what was written is a run of whole HTTP/1.1 responses (status line,
//   headers, a body as long as content-length says), the last unfinished only
//   while the peer has taken part of a write and not the rest
//   (TestPeer::partlyWritten);
// - nothing follows a response that said "connection: close";
// - a 101 has a session behind it, and the session's frames follow it;
// - the echo route's answers come in the order its requests were handled.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ConversationDriver.h"
#include "http/HttpProtocol.h"
#include "http/Origin.h"
#include "net/Connection.h"
#include "relay/RoomName.h"
#include "support/TestTransport.h"
#include "websocket/WebSocketRoute.h"

namespace halvetra {

namespace {

constexpr WebSocketSession::Limits kLimits{1024, 4096, 1024};

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

struct HttpResponses {
  std::vector<std::string_view> echoes;  // bodies of the echo route's answers, in order
  const char* fault = nullptr;           // the first rule broken, if any
};

// Reads the wire as HTTP/1.1 responses up to a 101, as it grows: a status
// line, headers with one content-length, one connection (keep-alive or close)
// and one date, then as many body bytes as content-length says; nothing after
// "connection: close".
//
// A response to HEAD has content-length but no body. This server's bodies are
// JSON errors and echoes, which never start as a status line does, so the
// byte after the head tells which it is; until that byte comes, the response
// is read again with the next bytes.
class HttpResponseReader {
 public:
  // The responses that wire, everything written so far, completes beyond
  // those read before, or the first rule broken.
  HttpResponses read(std::string_view wire) {
    HttpResponses out;
    auto fail = [&](const char* fault) {
      out.fault = fault;
      return out;
    };
    unfinished_ = false;
    while (!switchedAt_ && at_ < wire.size()) {
      if (closeSaid_) return fail("a response after connection: close");
      std::string_view rest = wire.substr(at_);
      std::size_t end = rest.find("\r\n\r\n");
      if (end == std::string_view::npos) {
        if (!startsWith("HTTP/1.1 ", rest.substr(0, 9))) {
          return fail("bytes that do not start a response");
        }
        unfinished_ = true;
        return out;
      }
      std::string_view head = rest.substr(0, end + 2);  // each line with its CRLF
      std::size_t lineEnd = head.find("\r\n");
      std::string_view statusLine = head.substr(0, lineEnd);
      if (!startsWith(statusLine, "HTTP/1.1 ") || statusLine.size() < 14 || statusLine[12] != ' ') {
        return fail("a malformed status line");
      }
      int status = 0;
      for (std::size_t i = 9; i < 12; ++i) {
        if (statusLine[i] < '0' || statusLine[i] > '9') return fail("a status that is no number");
        status = status * 10 + (statusLine[i] - '0');
      }
      std::uint64_t contentLength = 0;
      int lengths = 0, connections = 0, dates = 0;
      bool upgrade = false, accept = false, saysClose = false;
      for (std::size_t line = lineEnd + 2; line < head.size();) {
        std::size_t next = head.find("\r\n", line);
        std::string_view header = head.substr(line, next - line);
        line = next + 2;
        std::size_t colon = header.find(": ");
        if (colon == std::string_view::npos || colon == 0) return fail("a malformed header");
        std::string_view name = header.substr(0, colon);
        std::string_view value = header.substr(colon + 2);
        if (name.find_first_of(" \t:") != std::string_view::npos) return fail("a bad header name");
        if (equalsIgnoringCase(name, "content-length")) {
          ++lengths;
          if (value.empty() || value.size() > 12) return fail("a bad content-length");
          for (char c : value) {
            if (c < '0' || c > '9') return fail("a bad content-length");
            contentLength = contentLength * 10 + static_cast<std::uint64_t>(c - '0');
          }
        } else if (equalsIgnoringCase(name, "connection")) {
          ++connections;
          if (status != 101 && value != "keep-alive" && value != "close") {
            return fail("a connection header that is neither keep-alive nor close");
          }
          saysClose = value == "close";
        } else if (equalsIgnoringCase(name, "date")) {
          ++dates;
        } else if (equalsIgnoringCase(name, "upgrade")) {
          upgrade = equalsIgnoringCase(value, "websocket");
        } else if (equalsIgnoringCase(name, "sec-websocket-accept")) {
          accept = value.size() == 28;
        }
      }
      if (dates != 1) return fail("not exactly one date");
      std::size_t bodyAt = at_ + end + 4;
      if (status == 101) {
        if (lengths != 0 || !upgrade || !accept || connections != 1) {
          return fail("a malformed 101");
        }
        at_ = bodyAt;
        switchedAt_ = bodyAt;
        return out;
      }
      if (lengths != 1 || connections != 1) {
        return fail("not exactly one content-length and connection");
      }
      std::string_view after = wire.substr(bodyAt);
      if (contentLength > 0 && after.empty()) return out;  // a body or a HEAD: not known yet
      std::uint64_t bodySize = contentLength == 0 || after[0] == 'H' ? 0 : contentLength;
      if (after.size() < bodySize) {
        unfinished_ = true;
        return out;
      }
      std::string_view body = after.substr(0, bodySize);
      if (startsWith(body, "echo ")) out.echoes.push_back(body);
      at_ = bodyAt + bodySize;
      closeSaid_ = saysClose;
    }
    return out;
  }

  // Whether the wire ends inside a response.
  bool unfinished() const { return unfinished_; }
  // Where the bytes after a 101 begin, once it has been read.
  std::optional<std::size_t> switchedAt() const { return switchedAt_; }

 private:
  std::size_t at_ = 0;  // where the next response starts
  bool closeSaid_ = false;
  bool unfinished_ = false;
  std::optional<std::size_t> switchedAt_;
};

constexpr const char* kOwnSteps[] = {"a request", "a request",    "raw bytes",
                                     "a frame",   "send a chunk", "the server stops"};

class HttpConversation final : public fuzz::Conversation {
 public:
  explicit HttpConversation(FuzzedDataProvider& in)
      : Conversation("HttpConversation", in, kOwnSteps) {
    limits_ = kLimits;
    bool allowlist = in.ConsumeBool();
    bool rooms = in.ConsumeBool();
    bool keepAlive = in.ConsumeBool();
    // The relay's route, as the server sets it up.
    std::optional<OriginAllowlist> origins;
    if (allowlist) {
      origins = *OriginAllowlist::parse("http://kiosk.local:8000, null");
    }
    registerWebSocketRoute(
        routes_,
        WebSocketRoute{
            {""},
            kLimits,
            [this, origins, rooms, keepAlive](const HttpRequest& request) -> UpgradeDecision {
              if (origins && !origins->admitsRequest(request.headers)) return forbiddenError();
              if (rooms) {
                auto room = requestedRoom(request.target);
                if (!room.ok()) return room.error();
              }
              return UpgradeAdmission{
                  {}, [this, keepAlive](const std::shared_ptr<WebSocketSession>& session) {
                    if (session_) violated("a second switch on one connection");
                    session_ = std::static_pointer_cast<WebSocketProtocol>(session);
                    if (keepAlive) session->setKeepAliveInterval(kKeepAliveInterval);
                    session->setHandler(recorder_);
                  }};
            }});
    auto echo = [this](HttpRequest& request) -> RouteResult {
      std::string body = "echo " + request.method + " " + request.target;
      if (request.method != "HEAD") handled_.push_back(body);  // HEAD's answer has no body
      return HttpResponse{200, {{"content-type", "text/plain"}}, std::move(body)};
    };
    routes_.add("GET", {"echo"}, echo);
    routes_.add("POST", {"echo"}, echo);

    LeveledLogger logger = makeLogger("fuzz");
    logger.threshold = LogLevel::Critical;  // a line per request would be most of the work
    shared_ = std::make_shared<HttpServerShared>(routes_, logger);
    connection_ = std::make_shared<Connection>(*loop_, std::make_unique<TestTransport>(peer_),
                                               tracker_->open());
    HttpProtocol::serve(connection_, shared_);
    settleAndCheck();
  }

 private:
  void ownStep(std::size_t which) override {
    switch (which) {
      case 0:
      case 1:
        queued_ += request();
        break;
      case 2:
        queued_ += in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<std::size_t>(0, 64));
        break;
      case 3:
        queued_ += fuzz::fuzzedClientFrame(in_);
        break;
      case 4: {  // what was queued goes out, in a chunk of fuzzed size
        std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(0, queued_.size());
        peerSends(std::string_view(queued_).substr(0, n));
        queued_.erase(0, n);
        break;
      }
      default:  // the server starts stopping, as its loop tells each connection
        shared_->listenerStopping = true;
        connection_->onListenerStopping();
        break;
    }
  }

  // A request from fuzzed pieces: mostly well-formed, so that it reaches the
  // routes, the handshake checks and the body's handling.
  std::string request() {
    static constexpr const char* kMethods[] = {"GET", "GET", "POST", "HEAD", "PUT", "OPTIONS"};
    static constexpr const char* kTargets[] = {
        "/",       "/?room=lobby", "/?room=%zz", "/?room=", "/echo?n=",
        "/echo/x", "/missing",     "//",         "*",       "http://relay.local/echo?n="};
    static constexpr const char* kVersions[] = {"HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/1.2"};
    static constexpr const char* kConnections[] = {"Upgrade", "keep-alive, Upgrade", "close",
                                                   "keep-alive", "upgrade, close"};
    static constexpr const char* kKeys[] = {"dGhlIHNhbXBsZSBub25jZQ==", "short", ""};
    static constexpr const char* kVersionsWs[] = {"13", "8", "13, 8", ""};
    static constexpr const char* kOrigins[] = {"http://kiosk.local:8000", "http://KIOSK.local:8000",
                                               "https://evil.example", "null", ""};
    // One piece at a time: the order in which they are drawn is the input's layout.
    std::string method = in_.PickValueInArray(kMethods);
    std::string target = in_.PickValueInArray(kTargets);
    if (target.back() == '=') target += std::to_string(++requests_);
    std::string version = in_.PickValueInArray(kVersions);
    std::string out = method + " " + target + " " + version + "\r\n";
    std::uint8_t headers = in_.ConsumeIntegral<std::uint8_t>();
    if (headers & 0x01) out += "Host: relay.local\r\n";
    if (headers & 0x02) {
      out += std::string("Connection: ") + in_.PickValueInArray(kConnections) + "\r\n";
    }
    if (headers & 0x04) out += "Upgrade: websocket\r\n";
    if (headers & 0x08) {
      out += std::string("Sec-WebSocket-Key: ") + in_.PickValueInArray(kKeys) + "\r\n";
    }
    if (headers & 0x10) {
      out += std::string("Sec-WebSocket-Version: ") + in_.PickValueInArray(kVersionsWs) + "\r\n";
    }
    if (headers & 0x20) out += std::string("Origin: ") + in_.PickValueInArray(kOrigins) + "\r\n";
    if (headers & 0x40) {
      out += in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<std::size_t>(0, 24)) + "\r\n";
    }
    std::string body;
    bool chunked = false;
    if (headers & 0x80) {
      // A small body, or one about as large as a streamed body may grow before
      // the server refuses it.
      std::size_t size = in_.ConsumeIntegralInRange<std::size_t>(0, 2 * kBodyReach);
      if (in_.ConsumeBool()) size += HttpProtocol::kBodyLimit - kBodyReach;
      body = std::string(size, 'b');
      chunked = in_.ConsumeBool();
      out += chunked ? "Transfer-Encoding: chunked\r\n"
                     : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    if (!chunked) return out + body;
    // Chunks of fuzzed sizes, then the last chunk.
    for (std::size_t at = 0; at < body.size();) {
      std::size_t n = in_.ConsumeIntegralInRange<std::size_t>(1, body.size() - at);
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size + body.substr(at, n) + "\r\n";
      at += n;
    }
    return out + "0\r\n\r\n";
  }

  // The peer sends what it still has before it goes.
  void beforePeerGoes() override {
    peerSends(queued_);
    queued_.clear();
  }

  void check() override {
    const std::string& wire = peer_->written();
    if (fuzz::tracing()) {
      for (const auto& echo : handled_) fuzz::trace("  handled: " + echo);
    }
    HttpResponses read = responses_.read(wire);
    if (read.fault) violated(read.fault);
    if (responses_.unfinished() && !peer_->partlyWritten()) violated("a response cut short");
    for (std::string_view echo : read.echoes) {
      if (echoes_ >= handled_.size() || echo != handled_[echoes_]) {
        violated("answers not in the order of their requests");
      }
      ++echoes_;
    }
    if (auto switchedAt = responses_.switchedAt()) {
      if (!session_ && !peer_->closed) violated("a 101 with no session behind it");
      checkFrames(std::string_view(wire).substr(*switchedAt));
    }
  }

  WebSocketProtocol* session() const override { return session_.get(); }
  void letGo() override {
    connection_.reset();
    session_.reset();
  }

  // Bodies reach this far on either side of the limit.
  static constexpr std::size_t kBodyReach = 64;

  RouteTable routes_;
  std::shared_ptr<HttpServerShared> shared_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<WebSocketProtocol> session_;
  std::string queued_;                // what the peer will send, not yet sent
  std::vector<std::string> handled_;  // the echo route's answers, as it made them
  HttpResponseReader responses_;
  std::size_t echoes_ = 0;  // echo answers read so far
  int requests_ = 0;
};

}  // namespace
}  // namespace halvetra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  halvetra::HttpConversation conversation(in);
  conversation.run();
  conversation.finish();
  return 0;
}
