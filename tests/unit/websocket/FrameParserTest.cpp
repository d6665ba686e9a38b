// The incoming half of the codec: bytes to frames (FrameParser) to messages
// and control events (MessageAssembler), with no socket in sight.
#include <gtest/gtest.h>

#include "websocket/FrameParser.h"
#include "websocket/MessageAssembler.h"

namespace halvetra {
namespace {

// Marks the last frame of a message. Tests combine it with an opcode: 0 continuation, 1 text, 2
// binary, 8 close, 9 ping, 10 pong.
constexpr std::uint8_t kFin = 0x80;

// A client frame; masked unless told otherwise. lengthBytes forces the 16- or
// 64-bit length form (2 or 8), as a peer may use a longer form than needed.
std::string frame(std::uint8_t first, std::string_view payload, bool masked = true,
                  int lengthBytes = 0, std::uint64_t statedLength = UINT64_MAX) {
  // UINT64_MAX stands for "not stated". Any other value goes into the header while the payload
  // stays as it is, so a header can announce bytes that do not follow.
  std::uint64_t length = statedLength == UINT64_MAX ? payload.size() : statedLength;
  std::string out(1, static_cast<char>(first));
  std::uint8_t maskBit = masked ? 0x80 : 0;
  // Picks the shortest form unless one is forced. If lengthBytes is still 0 afterwards, the length
  // is at most 125 and fits beside the mask bit.
  if (lengthBytes == 0) lengthBytes = length <= 125 ? 0 : length <= 0xFFFF ? 2 : 8;
  if (lengthBytes == 0) {
    out += static_cast<char>(maskBit | length);
  } else {
    out += static_cast<char>(maskBit | (lengthBytes == 2 ? 126 : 127));
    // High byte first: two bytes use shifts 8 and 0, so 16385 is written as 40 01, and eight bytes
    // start at shift 56.
    for (int shift = (lengthBytes - 1) * 8; shift >= 0; shift -= 8) {
      out += static_cast<char>((length >> shift) & 0xFF);
    }
  }
  // Four different bytes, so that unmasking with the key at a wrong offset gives wrong text.
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return out;
}

// Writes each event as a word and a space into one string, so a single comparison covers which
// events came, in which order and with what content.
class Recorder : public MessageAssembler::Sink {
 public:
  std::string events;
  void onText(std::string text) override {
    // Texts over 40 bytes appear by size alone, as in text[300], to keep failures readable.
    events +=
        text.size() > 40 ? "text[" + std::to_string(text.size()) + "] " : "text:" + text + " ";
  }
  void onBinary(std::string bytes) override {
    events += "binary[" + std::to_string(bytes.size()) + "] ";
  }
  void onPing(std::string_view payload) override { events += "ping:" + std::string(payload) + " "; }
  void onPong() override { events += "pong "; }
  void onClose(std::optional<std::uint16_t> code) override {
    events += "close:" + (code ? std::to_string(*code) : std::string("none")) + " ";
  }
  void onProtocolError(std::uint16_t code) override {
    events += "error:" + std::to_string(code) + " ";
  }
  void onMessageTooBig() override { events += "too-big "; }
};

// Feeds the chunks and returns the events, a refusal reading "refused:CODE".
std::string run(const std::vector<std::string>& chunks, std::uint64_t maxMessage = 1 << 20) {
  // One assembler and one parser serve all the chunks, so whatever they must remember between
  // calls is put to the test. The default message limit lies far above the frame limit of 16384,
  // which keeps the two apart.
  Recorder recorder;
  MessageAssembler assembler(recorder, maxMessage);
  FrameParser parser(16384);
  // A copy of each chunk, as the parser is handed writable bytes and the caller's strings must
  // stay unchanged.
  for (std::string chunk : chunks) {
    // The loop goes on after a refusal. Fed byte by byte, the parser then still gets the rest, and
    // as the rows expect a single refusal at the end, later calls must return no code and report
    // nothing.
    if (auto code = parser.parse(chunk.data(), chunk.size(), assembler)) {
      recorder.events += "refused:" + std::to_string(*code) + " ";
    }
  }
  return recorder.events;
}

std::string whole(const std::string& bytes) { return run({bytes}); }

std::string byteByByte(const std::string& bytes) {
  std::vector<std::string> chunks;
  for (char c : bytes) chunks.emplace_back(1, c);
  return run(chunks);
}

TEST(FrameParser, HandlesFramesAndMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string events;
  };
  // Appended to rows to show whether parsing carries on: text:ok appears only if it does.
  const std::string ok = frame(kFin | 1, "ok");
  // A "refused" comes from the parser and ends everything, while an "error" comes through the sink
  // and later frames still count. The split euro sign shows that text is repaired only once the
  // fragments are joined, or each half would turn into U+FFFD. Literals such as "a\xFF" "b" are
  // kept apart because a hex escape takes in every hex digit after it, and b is one.
  const Case cases[] = {
      {"masked text", frame(kFin | 1, "hello"), "text:hello "},
      {"unmasked text", frame(kFin | 1, "hello", false), "text:hello "},
      {"empty text", frame(kFin | 1, ""), "text: "},
      {"a longer length form than needed", frame(kFin | 1, "abc", true, 8), "text:abc "},
      {"RSV bits ignored", frame(kFin | 0x70 | 1, "abc"), "text:abc "},
      {"binary", frame(kFin | 2, "abc"), "binary[3] "},
      {"exactly the frame limit", frame(kFin | 1, std::string(16384, 'a')), "text[16384] "},
      {"one byte over: refused, nothing after", frame(kFin | 1, std::string(16385, 'a')) + ok,
       "refused:1009 "},
      {"top bit of a 64-bit length", frame(kFin | 1, "", true, 8, 1ull << 63), "refused:1009 "},
      {"fragments joined", frame(1, "ab") + frame(0, "cd") + frame(kFin, "ef"), "text:abcdef "},
      {"control frames between fragments",
       frame(1, "ab") + frame(kFin | 9, "p") + frame(kFin | 10, "") + frame(kFin, "cd"),
       "ping:p pong text:abcd "},
      {"a data frame extends the open message", frame(1, "ab") + frame(kFin | 2, "cd"),
       "text:abcd "},
      {"continuation first: error, then on", frame(kFin, "lost") + ok, "error:1002 text:ok "},
      {"a character split across fragments", frame(1, "\xE2\x82") + frame(kFin, "\xAC"),
       "text:\xE2\x82\xAC "},
      {"an invalid byte",
       frame(kFin | 1,
             "a\xFF"
             "b"),
       "text:a\xEF\xBF\xBD"
       "b "},
      {"ping with 125 bytes", frame(kFin | 9, std::string(125, 'p')),
       "ping:" + std::string(125, 'p') + " "},
      {"ping with 126 bytes", frame(kFin | 9, std::string(126, 'p')) + ok, "refused:1002 "},
      {"fragmented control frame", frame(9, "p") + ok, "refused:1002 "},
      {"reserved data opcode ignored", frame(kFin | 3, "x") + ok, "text:ok "},
      {"reserved control opcode ignored", frame(kFin | 11, "x") + ok, "text:ok "},
      {"reserved control opcode still checked", frame(11, "x") + ok, "refused:1002 "},
      {"close with code and reason",
       frame(kFin | 8,
             "\x03\xE8"
             "bye"),
       "close:1000 "},
      {"close with 4001", frame(kFin | 8, "\x0F\xA1"), "close:4001 "},
      {"close without payload", frame(kFin | 8, ""), "close:none "},
      {"close with one byte", frame(kFin | 8, "\x03"), "close:none "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole(c.bytes), c.events);
    EXPECT_EQ(byteByByte(c.bytes), c.events);
  }
}

TEST(FrameParser, GivesTheSameEventsAtEverySplitPoint) {
  // The masked text is long enough to be unmasked in words, and odd, so splits
  // leave every key offset at the start of a piece.
  std::string bytes = frame(1, "frag") + frame(kFin | 9, "ping") + frame(kFin, "ment") +
                      frame(kFin | 1, "masked words: 0123456789abcdefghijklmno") +
                      frame(kFin | 1, std::string(300, 'x'), false) + frame(kFin | 8, "\x03\xE8");
  std::string expected = whole(bytes);
  // The unsplit result is checked first, since the loop only compares against it and would miss a
  // fault common to all splits. The ping comes before the text because the fragments around it are
  // not complete until later.
  ASSERT_EQ(expected,
            "ping:ping text:fragment text:masked words: 0123456789abcdefghijklmno text[300] "
            "close:1000 ");
  // Neither chunk is ever empty: split runs from 1 to one less than the size.
  for (std::size_t split = 1; split < bytes.size(); ++split) {
    ASSERT_EQ(run({bytes.substr(0, split), bytes.substr(split)}), expected) << split;
  }
}

TEST(FrameParser, RefusesAnOversizedFrameFromItsHeaderAlone) {
  // Only the header: the refusal must not wait for a payload that may never come.
  std::string header = frame(kFin | 1, "", true, 2, 16385).substr(0, 4);
  EXPECT_EQ(whole(header), "refused:1009 ");
}

TEST(MessageAssembler, RefusesAMessageThatOutgrowsItsLimit) {
  // The limit applies to the joined message and is itself allowed: 5 + 5 = 10 passes, and one more
  // byte makes 11, which gives too-big and no text. The frames are all tiny, so the parser's own
  // limit plays no part.
  EXPECT_EQ(run({frame(1, "12345") + frame(kFin, "67890")}, 10), "text:1234567890 ");
  EXPECT_EQ(run({frame(1, "12345") + frame(0, "67890") + frame(kFin, "!")}, 10), "too-big ");
}

}  // namespace
}  // namespace halvetra
