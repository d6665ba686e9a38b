// Frames from arbitrary bytes: no crash, and the same events whatever the
// chunking, which the first byte of the input chooses.
#include <cstdint>
#include <string>
#include <vector>

#include "websocket/FrameParser.h"
#include "websocket/MessageAssembler.h"

namespace {

// Writes each event as a letter and its details into one string, so two runs compare with a single
// !=. The text "hi" becomes "t2hi", a close without a code "c-".
class Recorder : public halvetra::MessageAssembler::Sink {
 public:
  std::string events;
  void onText(std::string text) override { events += "t" + std::to_string(text.size()) + text; }
  void onBinary(std::string bytes) override { events += "b" + std::to_string(bytes.size()); }
  void onPing(std::string_view payload) override { events += "p" + std::string(payload); }
  void onPong() override { events += "P"; }
  void onClose(std::optional<std::uint16_t> code) override {
    events += "c" + (code ? std::to_string(*code) : std::string("-"));
  }
  void onProtocolError(std::uint16_t code) override { events += "e" + std::to_string(code); }
  void onMessageTooBig() override { events += "B"; }
};

std::string run(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  Recorder recorder;
  halvetra::MessageAssembler assembler(recorder, 1 << 16);
  halvetra::FrameParser parser(16384);
  std::vector<char> bytes(data, data + size);  // the parser unmasks in place
  for (std::size_t at = 0; at < size; at += chunk) {
    std::size_t n = std::min(chunk, size - at);
    // Parsing goes on after a code. An unsplit run calls parse at most once, so a code returned
    // again for a later chunk would add a second "r" and make the runs differ.
    if (auto code = parser.parse(bytes.data() + at, n, assembler)) {
      recorder.events += "r" + std::to_string(*code);
    }
  }
  return recorder.events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = data[0] % 16 + 1;
  // The first run's chunk, size, exceeds the size - 1 bytes left, so they go in whole. The second
  // takes 1 to 16 at a time: a first byte of 35 gives 4.
  if (run(data + 1, size - 1, size) != run(data + 1, size - 1, chunk)) __builtin_trap();
  return 0;
}
