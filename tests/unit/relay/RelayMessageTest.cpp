/*
 * Checks how classifyRelayMessage sorts a text: a JSON object whose first top-level "type" is a
 * string is forwarded, and the rest gets NoType, Array or Malformed. The decision's text carries
 * the decoded type for Forward and the reason for Malformed.
 */
#include <gtest/gtest.h>

#include "relay/RelayMessage.h"

namespace halvetra {
namespace {

using Kind = RelayDecision::Kind;

TEST(RelayMessage, DecidesWhatToForward) {
  struct Case {
    std::string text;
    Kind kind;
    std::string detail;  // the type, or the reason; empty to skip
  };
  // Only the first "type" counts, even when it is not a string: 1 followed by "later" gives
  // NoType. Numbers too large for a double or a 64-bit integer, such as 1e400, do not stop a
  // message, but bad syntax after one still does.
  const Case cases[] = {
      {R"({"type":"offer","sdp":"v=0"})", Kind::Forward, "offer"},
      {R"(  { "sdp" : 1 , "type" : "answer" }  )", Kind::Forward, "answer"},
      {R"({"type":""})", Kind::Forward, ""},
      {R"({"type":"a\nb"})", Kind::Forward, "a\nb"},
      {R"({"type":"caf\u00e9 \ud83d\ude00"})", Kind::Forward, "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {R"({"typ\u0065":"escaped key"})", Kind::Forward, "escaped key"},
      {R"({"type":"first","type":"second"})", Kind::Forward, "first"},
      {R"({"type":"big","n":123456789012345678901234567890})", Kind::Forward, "big"},
      {R"({"type":"huge","x":1e400,"y":[-0.5e-400]})", Kind::Forward, "huge"},
      {R"({"type":1})", Kind::NoType, ""},
      {R"({"type":null})", Kind::NoType, ""},
      {R"({"type":1,"type":"later"})", Kind::NoType, ""},
      {R"({"Type":"offer"})", Kind::NoType, ""},
      {R"({"inner":{"type":"offer"}})", Kind::NoType, ""},
      {R"({})", Kind::NoType, ""},
      {R"([{"type":"offer"}])", Kind::Array, ""},
      {R"("offer")", Kind::Malformed, "JSON text did not start with an array or an object"},
      {R"(42)", Kind::Malformed, "JSON text did not start with an array or an object"},
      {"", Kind::Malformed, ""},
      {"nope", Kind::Malformed, ""},
      {R"({"type":"offer")", Kind::Malformed, ""},
      {R"({"type":"offer"} x)", Kind::Malformed, ""},
      {R"({"type":"a","n":123456789012345678901234567890,})", Kind::Malformed, ""},
      {R"({"type":"a","n":01})", Kind::Malformed, ""},
      {"{\"type\":\"raw\ttab\"}", Kind::Malformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RelayDecision decision = classifyRelayMessage(c.text);
    EXPECT_EQ(decision.kind, c.kind);
    if (c.kind == Kind::Malformed) {
      EXPECT_FALSE(decision.text.empty());
      // An empty detail skips the check only here; under Forward it is compared, so {"type":""}
      // must yield an empty type.
      if (!c.detail.empty()) {
        EXPECT_EQ(decision.text, c.detail);
      }
    } else if (c.kind == Kind::Forward) {
      EXPECT_EQ(decision.text, c.detail);
    }
  }
}

}  // namespace
}  // namespace halvetra
