/*
 * Checks the peer-id rules on top of classifyRelayMessage: which client messages may go on, how
 * the sender's id is put in, and how the relay's own notices are written. The parts are tied
 * together: a message with its sender inserted classifies as HasFrom, and a notice as
 * ReservedType, so neither passes if a client sends it back. Written texts are compared byte for
 * byte.
 */
#include <gtest/gtest.h>

#include <array>

#include "relay/PeerMessage.h"
#include "relay/RelayMessage.h"
#include "websocket/FrameEncoder.h"

namespace halvetra {
namespace {

using Kind = PeerMessage::Kind;

// Takes from each group of the base64url alphabet: both letter cases, digits, - and _.
constexpr std::string_view kId = "AZaz09-_AZaz09-_";

TEST(PeerMessage, ClassifiesAfterDecodingNamesAndValues) {
  struct Case {
    std::string text;
    Kind kind;
    // Set only for Forward, so a string "to" in a refused message is not reported; an empty string
    // means a "to" that is present but empty.
    std::optional<std::string> to;
  };
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0"})", Kind::Forward, std::nullopt},
      {R"({"type":"answer","to":"AZaz09-_AZaz09-_"})", Kind::Forward, "AZaz09-_AZaz09-_"},
      {R"({"t\u006f":"x\u0041\n","type":"candidate"})", Kind::Forward, "xA\n"},
      {R"({"type":"offer","to":""})", Kind::Forward, ""},
      // Only the top level is the relay's.
      {R"({"type":"offer","inner":{"from":"x","to":1,"type":"welcome"}})", Kind::Forward,
       std::nullopt},
      {R"({"type":"offer","list":[{"from":"x"}],"to":"p"})", Kind::Forward, "p"},
      // A first "type" of a notice's name among later ones counts; a later one does not.
      {R"({"type":"offer","type":"welcome"})", Kind::Forward, std::nullopt},
      {R"({"type":"Welcome"})", Kind::Forward, std::nullopt},
      {R"({"type":"peer-left "})", Kind::Forward, std::nullopt},
      {R"({"type":"welcome"})", Kind::ReservedType, std::nullopt},
      {R"({"type":"peer-joined","id":"x"})", Kind::ReservedType, std::nullopt},
      {R"({"type":"peer\u002djoined"})", Kind::ReservedType, std::nullopt},
      {R"({"typ\u0065":"peer-left"})", Kind::ReservedType, std::nullopt},
      {R"({"type":"offer","from":"AZaz09-_AZaz09-_"})", Kind::HasFrom, std::nullopt},
      {R"({"fr\u006fm":"x","type":"offer"})", Kind::HasFrom, std::nullopt},
      {R"({"type":"offer","from":null})", Kind::HasFrom, std::nullopt},
      {R"({"type":"offer","to":1})", Kind::ToNotString, std::nullopt},
      {R"({"type":"offer","to":null})", Kind::ToNotString, std::nullopt},
      {R"({"type":"offer","to":["p"]})", Kind::ToNotString, std::nullopt},
      {R"({"type":"offer","to":"p","to":"p"})", Kind::ToNotString, std::nullopt},
      {R"({"type":"offer","to":"p","t\u006f":"q"})", Kind::ToNotString, std::nullopt},
      {R"({"to":1,"type":"offer","to":"p"})", Kind::ToNotString, std::nullopt},
      // The checks come in order: reserved type, then from, then to.
      {R"({"type":"welcome","from":"x","to":1})", Kind::ReservedType, std::nullopt},
      {R"({"type":"offer","from":"x","to":1})", Kind::HasFrom, std::nullopt},
      // Numbers only the strict reader holds: the same checks on its reading.
      {R"({"type":"big","n":123456789012345678901234567890,"to":"p"})", Kind::Forward, "p"},
      {R"({"type":"big","n":1e400,"fr\u006fm":"x"})", Kind::HasFrom, std::nullopt},
      {R"({"type":"big","n":1e400,"to":1})", Kind::ToNotString, std::nullopt},
      {R"({"type":"peer-left","n":1e400})", Kind::ReservedType, std::nullopt},
      // What classifyRelayMessage does not forward stays as it decides.
      {R"({"to":"p","from":"x"})", Kind::NoType, std::nullopt},
      {R"({"type":1,"from":"x"})", Kind::NoType, std::nullopt},
      {R"({"type":null,"n":1e400})", Kind::NoType, std::nullopt},
      {R"([{"type":"offer","from":"x"}])", Kind::Array, std::nullopt},
      {R"([1e400])", Kind::Array, std::nullopt},
      {R"("offer")", Kind::Malformed, std::nullopt},
      {R"(1e400)", Kind::Malformed, std::nullopt},
      {R"({"type":"offer","to":"p")", Kind::Malformed, std::nullopt},
      {R"({"type":"offer","n":1e400,})", Kind::Malformed, std::nullopt},
      {"", Kind::Malformed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PeerMessage message = classifyPeerMessage(c.text);
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.to, c.to);
    // The type, or the reader's complaint, as classifyRelayMessage has it.
    RelayDecision decision = classifyRelayMessage(c.text);
    EXPECT_EQ(message.text, decision.text);
    // Holds both ways: neither classifier may call malformed what the other reads.
    EXPECT_EQ(decision.kind == RelayDecision::Kind::Malformed, c.kind == Kind::Malformed);
  }
}

// The rest of the text keeps its bytes, whitespace included. A comma follows the sender only when
// another member does: {} gains none, while in { "type" the old space ends up after the new comma.
// An array comes back unchanged.
TEST(PeerMessage, InsertsTheSenderRightAfterTheOpeningBrace) {
  struct Case {
    std::string text;
    std::string sent;
  };
  const Case cases[] = {
      {R"({"type":"offer"})", R"({"from":"AZaz09-_AZaz09-_","type":"offer"})"},
      {" \t\r\n{ \"type\" :\t\"offer\" , \"sdp\":\"v=0\" } \n",
       " \t\r\n{\"from\":\"AZaz09-_AZaz09-_\", \"type\" :\t\"offer\" , \"sdp\":\"v=0\" } \n"},
      {"{\n  \"type\": \"offer\"\n}", "{\"from\":\"AZaz09-_AZaz09-_\",\n  \"type\": \"offer\"\n}"},
      {"{}", R"({"from":"AZaz09-_AZaz09-_"})"},
      {"{ \n}", "{\"from\":\"AZaz09-_AZaz09-_\" \n}"},
      {R"([{"type":"offer"}])", R"([{"type":"offer"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string sent = withSender(c.text, kId);
    EXPECT_EQ(sent, c.sent);
    // senderFrame must give the same bytes as encoding the finished text, and its payload must
    // read back as that text.
    std::string frame = senderFrame(c.text, kId);
    EXPECT_EQ(frame, encodeFrame(Opcode::Text, c.sent));
    EXPECT_EQ(framePayload(frame), c.sent);
    // The {} cases and the array are not Forward to begin with, so the check does not apply to
    // them.
    if (classifyPeerMessage(c.text).kind == Kind::Forward) {
      EXPECT_EQ(classifyPeerMessage(sent).kind, Kind::HasFrom);
    }
  }
}

TEST(PeerMessage, WritesTheNoticesCompact) {
  // Holds what JSON must escape (quote, backslash, newline, control character 1) and a two-byte
  // UTF-8 letter, which goes through as it is.
  constexpr std::string_view kUser = "ana\"\\\n\x01 caf\xC3\xA9";
  // The last two bytes sit in an ordinary literal, since a raw one would keep \xC3\xA9 as eight
  // characters.
  constexpr std::string_view kUserWritten = R"(ana\"\\\n\u0001 caf)"
                                            "\xC3\xA9";
  // The first has no user, so its entry leaves the "user" key out rather than writing null.
  const std::array<MemberView, 2> peers = {MemberView{"BBBBBBBBBBBBBBBB", std::nullopt},
                                           MemberView{"CCCCCCCCCCCCCCCC", kUser}};
  struct Case {
    std::string notice;
    std::string written;
  };
  const Case cases[] = {
      {welcomeNotice({kId, std::nullopt}, {}),
       R"({"type":"welcome","id":"AZaz09-_AZaz09-_","peers":[]})"},
      {welcomeNotice({kId, kUser}, peers),
       std::string(R"({"type":"welcome","id":"AZaz09-_AZaz09-_","user":")") +
           std::string(kUserWritten) +
           R"(","peers":[{"id":"BBBBBBBBBBBBBBBB"},{"id":"CCCCCCCCCCCCCCCC","user":")" +
           std::string(kUserWritten) + R"("}]})"},
      {peerJoinedNotice({kId, std::nullopt}), R"({"type":"peer-joined","id":"AZaz09-_AZaz09-_"})"},
      {peerJoinedNotice({kId, kUser}),
       std::string(R"({"type":"peer-joined","id":"AZaz09-_AZaz09-_","user":")") +
           std::string(kUserWritten) + R"("})"},
      {peerLeftNotice(kId), R"({"type":"peer-left","id":"AZaz09-_AZaz09-_"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.notice, c.written);
    // A peer that sends one back is refused.
    EXPECT_EQ(classifyPeerMessage(c.notice).kind, Kind::ReservedType) << c.notice;
  }
}

}  // namespace
}  // namespace halvetra
