// Incoming bytes to frames, and on to whole messages as a connection sees them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Payloads.h"
#include "app/RelayConfig.h"
#include "websocket/FrameParser.h"
#include "websocket/MessageAssembler.h"

namespace halvetra::bench {
namespace {

// What one read brings: `frames` masked offers of `bytes` each, arriving in
// `chunks` reads of about equal size. Arguments: bytes, chunks, frames.
struct Wire {
  std::string pristine;
  std::vector<std::size_t> chunkEnds;
  std::int64_t frames;
};

Wire wireFor(const benchmark::State& state) {
  Wire wire;
  wire.frames = state.range(2);
  std::string frame = maskedTextFrame(offerMessage(static_cast<std::size_t>(state.range(0))));
  for (std::int64_t i = 0; i < wire.frames; ++i) wire.pristine += frame;
  auto chunks = static_cast<std::size_t>(state.range(1));
  for (std::size_t k = 1; k <= chunks; ++k)
    wire.chunkEnds.push_back(wire.pristine.size() * k / chunks);
  return wire;
}

// The masked bytes are copied into the read buffer each time, as a socket read
// would, since the parser unmasks them in place.
std::optional<std::uint16_t> deliver(const Wire& wire, std::string& readBuffer, FrameParser& parser,
                                     FrameParser::Sink& sink) {
  std::memcpy(readBuffer.data(), wire.pristine.data(), wire.pristine.size());
  std::size_t at = 0;
  for (std::size_t end : wire.chunkEnds) {
    if (auto code = parser.parse(readBuffer.data() + at, end - at, sink)) return code;
    at = end;
  }
  return std::nullopt;
}

void report(benchmark::State& state, const Wire& wire) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.pristine.size()));
  state.SetItemsProcessed(state.iterations() * wire.frames);
}

class PayloadCounter : public FrameParser::Sink {
 public:
  void onFrameStart(const FrameHeader&) override {}
  void onFramePayload(std::string_view piece) override { bytes += piece.size(); }
  void onFrameEnd() override { ++frames; }

  std::size_t bytes = 0;
  std::int64_t frames = 0;
};

// Takes each message the way the connection does: by value, moved in.
class MessageCounter : public MessageAssembler::Sink {
 public:
  void onText(std::string text) override {
    bytes += text.size();
    ++texts;
  }
  void onBinary(std::string) override { ++others; }
  void onPing(std::string_view) override { ++others; }
  void onPong() override { ++others; }
  void onClose(std::optional<std::uint16_t>) override { ++others; }
  void onProtocolError(std::uint16_t) override { ++others; }
  void onMessageTooBig() override { ++others; }

  std::size_t bytes = 0;
  std::int64_t texts = 0;
  std::int64_t others = 0;
};

void parseFrames(benchmark::State& state) {
  Wire wire = wireFor(state);
  std::string readBuffer = wire.pristine;
  FrameParser parser(RelayConfig::kMaxFrameSize);
  PayloadCounter sink;
  for (auto _ : state) {
    if (deliver(wire, readBuffer, parser, sink)) {
      state.SkipWithError("frame refused");
      break;
    }
  }
  benchmark::DoNotOptimize(sink.bytes);
  if (sink.frames != state.iterations() * wire.frames) state.SkipWithError("frames went missing");
  report(state, wire);
}

// The connection's own path: the parser feeds the assembler, which joins the
// payload and repairs its UTF-8 before handing the text on.
void assembleMessages(benchmark::State& state) {
  Wire wire = wireFor(state);
  std::string readBuffer = wire.pristine;
  FrameParser parser(RelayConfig::kMaxFrameSize);
  MessageCounter sink;
  MessageAssembler assembler(sink, RelayConfig::kMaxMessageSize);
  for (auto _ : state) {
    if (deliver(wire, readBuffer, parser, assembler)) {
      state.SkipWithError("frame refused");
      break;
    }
  }
  benchmark::DoNotOptimize(sink.bytes);
  if (sink.texts != state.iterations() * wire.frames || sink.others != 0) {
    state.SkipWithError("messages went missing");
  }
  report(state, wire);
}

void wireShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "chunks", "frames"});
  b->Args({300, 1, 1});
  b->Args({2048, 1, 1});
  b->Args({2048, 3, 1});
  b->Args({300, 1, 64});
}

BENCHMARK(parseFrames)->Apply(wireShapes);
BENCHMARK(assembleMessages)->Apply(wireShapes);

}  // namespace
}  // namespace halvetra::bench
