/*
 * Compares encoded frames with headers written out byte by byte, at the edges where the length
 * form changes, and encodes the same payload from parts to get the same frame.
 */
#include <gtest/gtest.h>

#include "websocket/FrameEncoder.h"

namespace halvetra {
namespace {

TEST(FrameEncoder, WritesTheShortestLengthForm) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  // Up to 125 the second byte is the length; 7E announces two length bytes and 7F eight, high byte
  // first. Headers with zero bytes need their size stated, or they would end at the first one.
  const Case cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7D"},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {65535, "\x81\x7E\xFF\xFF"},
      {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    std::string payload(c.length, 'x');
    std::string frame = encodeFrame(Opcode::Text, payload);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.length;
    EXPECT_EQ(frame.size(), c.header.size() + c.length);
    EXPECT_EQ(framePayload(frame), payload) << c.length;
    // The same frame from parts, split so the length form depends on their sum.
    std::string_view whole = payload;
    // For 126 the parts hold 63, 0 and 63 bytes, each of which alone would take the short form.
    const std::string_view parts[] = {
        whole.substr(0, c.length / 2), {}, whole.substr(c.length / 2)};
    EXPECT_EQ(encodeFrameFromParts(Opcode::Text, parts), frame) << c.length;
  }
}

TEST(FrameEncoder, WritesTheCloseCodeItIsGiven) {
  EXPECT_EQ(encodeCloseFrame(1000), "\x88\x02\x03\xE8");
  EXPECT_EQ(encodeCloseFrame(1011), "\x88\x02\x03\xF3");
  EXPECT_EQ(encodeCloseFrame(4001), "\x88\x02\x0F\xA1");
  EXPECT_EQ(encodeFrame(Opcode::Ping, ""), std::string("\x89\x00", 2));
}

}  // namespace
}  // namespace halvetra
