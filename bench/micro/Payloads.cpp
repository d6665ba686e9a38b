/*
 * Builds benchmark inputs: JSON messages of an exact byte size, and the masked WebSocket frame
 * that carries one. Two private builders, one for SDP and one for chat text, set aside room for
 * the closing quote and brace, then cycle constant text up to that point. Nothing is random or
 * kept between calls, so equal arguments give equal bytes.
 */
#include "Payloads.h"

#include <array>
#include <cassert>
#include <cstdint>

namespace halvetra::bench {

namespace {

// An audio and video offer as a browser writes it; cycled to reach any size.
constexpr std::array<std::string_view, 32> kSdpLines = {
    "v=0",
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
    "s=-",
    "t=0 0",
    "a=group:BUNDLE 0 1",
    "a=extmap-allow-mixed",
    "a=msid-semantic: WMS 3f9c1d2e",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126",
    "c=IN IP4 0.0.0.0",
    "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:Xk3p",
    "a=ice-pwd:a8Jd02LkQm1sVf7ZyTn4Rb6c",
    "a=ice-options:trickle",
    "a=fingerprint:sha-256 4F:1A:9C:22:7B:E0:35:D8:61:0C:AF:93:5E:17:B4:C2:88:"
    "3D:F6:09:A1:6E:52:C7:1B:D4:70:2F:E9:85:4A:3C",
    "a=setup:actpass",
    "a=mid:0",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
    "a=sendrecv",
    "a=msid:3f9c1d2e 7a41b0c5-audio",
    "a=rtcp-mux",
    "a=rtpmap:111 opus/48000/2",
    "a=rtcp-fb:111 transport-cc",
    "a=fmtp:111 minptime=10;useinbandfec=1",
    "a=ssrc:1001728452 cname:q8Zt5Lw2Hc0Xv9Ny",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103",
    "a=mid:1",
    "a=rtpmap:96 VP8/90000",
    "a=rtcp-fb:96 nack pli",
    "a=rtpmap:102 H264/90000",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
    "a=candidate:1 1 udp 2122260223 192.168.1.23 54321 typ host generation 0",
    "a=candidate:2 1 tcp 1518280447 192.168.1.23 9 typ host tcptype active generation 0",
};

// Chat text in several scripts: one- to four-byte characters.
constexpr std::string_view kMultibyteText =
    "Grüße aus Köln! Встреча в 10:00, комната 4. "
    "会議は十時からです。🎉🙂 ";

// The head of the chat message in Latin-1: ü, ß, ö and é are single bytes.
constexpr std::string_view kLatin1Text =
    "Gr\xFC\xDF"
    "e aus K\xF6ln, sch\xF6nes Caf\xE9 am Ufer. ";

// The head must leave a JSON string open, since the tail closes it. With the 23-byte offer head
// and size 64, filling stops at 62: "v=0" and its line end take 7 bytes, the next line is cut to
// 32, and the tail brings it to 64.
std::string sdpObject(std::string_view head, std::size_t size) {
  constexpr std::string_view kTail = "\"}";
  constexpr std::string_view kLineEnd = "\\r\\n";  // CRLF, escaped in the JSON string
  assert(size >= head.size() + kTail.size());
  std::string out(head);
  std::size_t end = size - kTail.size();
  for (std::size_t i = 0; out.size() < end; ++i) {
    std::string_view line = kSdpLines[i % kSdpLines.size()];
    std::size_t room = end - out.size();
    if (line.size() + kLineEnd.size() <= room) {
      out += line;
      out += kLineEnd;
    } else {
      // If the line fits but its four-character line end does not, substr returns the whole line
      // and the next pass fills the rest from the following line.
      out += line.substr(0, room);  // SDP lines hold no escapes, so any cut is valid JSON
    }
  }
  out += kTail;
  return out;
}

// {"type":"chat","text":"..."}, filled with whole characters of text and then
// spaces up to the size.
std::string chatMessage(std::string_view text, std::size_t size, bool utf8) {
  constexpr std::string_view kHead = R"({"type":"chat","text":")";
  constexpr std::string_view kTail = "\"}";
  assert(size >= kHead.size() + kTail.size());
  std::string out(kHead);
  std::size_t end = size - kTail.size();
  std::size_t at = 0;
  while (out.size() < end) {
    std::size_t length = 1;
    auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length, as 0xC3 gives 2 and 0xF0 gives 4. This needs `at` to rest on
    // a character's first byte, which holds because it advances by whole characters and wraps to 0
    // exactly at the end.
    if (utf8) length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (out.size() + length > end) {
      // With two bytes left and a three-byte character next, two spaces go in instead of a broken
      // sequence.
      out.append(end - out.size(), ' ');
      break;
    }
    out.append(text.substr(at, length));
    at = (at + length) % text.size();
  }
  out += kTail;
  return out;
}

}  // namespace

std::string offerMessage(std::size_t size) { return sdpObject(R"({"type":"offer","sdp":")", size); }

std::string untypedMessage(std::size_t size) {
  return sdpObject(R"({"kind":"offer","sdp":")", size);
}

std::string multibyteMessage(std::size_t size) { return chatMessage(kMultibyteText, size, true); }

// Stepping by single bytes matters here: read as UTF-8, the lone 0xFC would count as a four-byte
// lead.
std::string latin1Message(std::size_t size) { return chatMessage(kLatin1Text, size, false); }

std::string maskedTextFrame(std::string_view payload) {
  constexpr std::array<unsigned char, 4> kKey = {0x37, 0xFA, 0x21, 0x3D};
  std::string out(1, '\x81');  // FIN, text
  std::uint64_t length = payload.size();
  if (length <= 125) {
    out += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    // The high bit marks the payload as masked, and 126 announces a 16-bit length, high byte
    // first: 300 is written as 0xFE 0x01 0x2C.
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  for (unsigned char k : kKey) out += static_cast<char>(k);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // XOR undoes itself, so the receiver restores the payload with the same key, counted from the
    // payload's first byte.
    out += static_cast<char>(static_cast<unsigned char>(payload[i]) ^ kKey[i % 4]);
  }
  return out;
}

}  // namespace halvetra::bench
