// A whole WebSocket conversation with one peer: the real session over the
// in-memory transport, driven by a script of steps decoded from the input
// (ConversationDriver.h). Besides the peer's steps that every conversation
// has (writes held back or taken a few bytes at a time, wake-ups that find
// nothing, its end or a failed read, keep-alive intervals, other peers'
// messages queued against a small cap), the peer sends raw bytes and frames
// built from fuzzed fields, a frame split over two reads, and bursts of pings.
//
// After every step the loop runs until idle, and then, besides the rules
// every conversation keeps: everything written is the 101 (when the session
// had to send it) and then the session's frames.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConversationDriver.h"
#include "support/TestSession.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {

namespace {

const std::string kSwitchResponse =
    "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nconnection: upgrade\r\n\r\n";

constexpr const char* kOwnSteps[] = {"raw bytes", "a frame", "a frame in two reads",
                                     "a burst of pings"};

class WebSocketConversation final : public fuzz::Conversation {
 public:
  explicit WebSocketConversation(FuzzedDataProvider& in)
      : Conversation("WebSocketConversation", in, kOwnSteps) {
    static constexpr std::uint64_t kFrameSizes[] = {125, 1024, 16384};
    static constexpr std::uint64_t kMessageSizes[] = {16, 1000, 65536};
    limits_ = {in.PickValueInArray(kFrameSizes), in.PickValueInArray(kMessageSizes),
               // Room for the 101 and a ping, each with what a queued frame holds.
               in.ConsumeIntegralInRange<std::uint64_t>(256 + 2 * kQueuedFrameOverhead, 4096)};
    if (in.ConsumeBool()) response_ = kSwitchResponse;  // the switch left it unwritten
    session_ = openTestSession(*loop_, peer_, tracker_->open(), limits_, response_);
    // As the relay admits a session: keep-alive and handler first, then reading.
    if (in.ConsumeBool()) session_->setKeepAliveInterval(kKeepAliveInterval);
    session_->setHandler(recorder_);
    session_->begin(in.ConsumeBool() ? fuzz::fuzzedClientFrame(in) : std::string());
    settleAndCheck();
  }

 private:
  void ownStep(std::size_t which) override {
    switch (which) {
      case 0:
        peerSends(in_.ConsumeBytesAsString(in_.ConsumeIntegralInRange<std::size_t>(0, 64)));
        break;
      case 1:
        peerSends(fuzz::fuzzedClientFrame(in_));
        break;
      case 2: {  // a frame in two reads
        std::string frame = fuzz::fuzzedClientFrame(in_);
        std::size_t cut = in_.ConsumeIntegralInRange<std::size_t>(0, frame.size());
        peerSends(frame.substr(0, cut));
        settleAndCheck();
        peerSends(frame.substr(cut));
        break;
      }
      default: {  // pings in one burst, as a peer that never reads might send them
        int count = in_.ConsumeIntegralInRange(1, 64);
        std::string payload(in_.ConsumeIntegralInRange<std::size_t>(0, 125), 'p');
        std::string frame = encodeFrame(Opcode::Ping, payload);  // unmasked, which is accepted
        std::string burst;
        for (int i = 0; i < count; ++i) burst += frame;
        peerSends(burst);
        break;
      }
    }
  }

  void check() override {
    std::string_view frames = peer_->written();
    if (!response_.empty()) {
      std::size_t prefix = std::min(frames.size(), response_.size());
      if (frames.compare(0, prefix, response_, 0, prefix) != 0) violated("the 101 not first");
      frames.remove_prefix(prefix);
    }
    checkFrames(frames);
  }

  WebSocketProtocol* session() const override { return session_.session; }
  void letGo() override { session_ = {}; }

  std::string response_;
  TestSession session_;
};

}  // namespace
}  // namespace halvetra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  halvetra::WebSocketConversation conversation(in);
  conversation.run();
  conversation.finish();
  return 0;
}
