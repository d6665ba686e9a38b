#include <gtest/gtest.h>

#include <set>

#include "backplane/Envelope.h"
#include "backplane/InstanceId.h"

namespace halvetra {
namespace {

const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kHeader = "halvetra/1 " + kId + " ";

TEST(Envelope, EncodesTheLayoutAndDecodesItBack) {
  struct Case {
    const char* room;
    const char* payload;
    std::string encoded;
  };
  const Case cases[] = {
      {"", R"({"type":"offer"})", kHeader + R"(0:{"type":"offer"})"},
      {"lobby", R"({"type":"bye"})", kHeader + R"(5:lobby{"type":"bye"})"},
      // A payload that looks like more header is still only payload.
      {"a:b", "3:xyz", kHeader + "3:a:b3:xyz"},
      {"caf\xC3\xA9", "", kHeader + "5:caf\xC3\xA9"},
      {"0123456789012345678901234567890123456789012345678901234567890123", "x",
       kHeader + "64:0123456789012345678901234567890123456789012345678901234567890123x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    std::string text = encodeEnvelope(kId, c.room, c.payload);
    EXPECT_EQ(text, c.encoded);
    auto decoded = decodeEnvelope(text);
    ASSERT_TRUE(std::holds_alternative<Envelope>(decoded));
    const Envelope& envelope = std::get<Envelope>(decoded);
    EXPECT_EQ(envelope.instanceId, kId);
    EXPECT_EQ(envelope.room, c.room);
    EXPECT_EQ(envelope.payload, c.payload);
  }
}

TEST(Envelope, RefusesWhatIsNotOneOfItsOwn) {
  struct Case {
    const char* name;
    std::string text;
    EnvelopeRejection rejection;
  };
  const std::string upperId = "0123456789ABCDEF0123456789abcdef";
  const Case cases[] = {
      {"another program's text", R"({"type":"offer"})", EnvelopeRejection::NotEnvelope},
      {"another family", "halvetrb/1 " + kId + " 0:x", EnvelopeRejection::NotEnvelope},
      {"next version", "halvetra/2 " + kId + " 0:x", EnvelopeRejection::WrongVersion},
      {"longer version", "halvetra/10 " + kId + " 0:x", EnvelopeRejection::WrongVersion},
      {"upper-case id", "halvetra/1 " + upperId + " 0:x", EnvelopeRejection::BadInstanceId},
      {"short id", "halvetra/1 0123 0:x", EnvelopeRejection::BadInstanceId},
      {"long id", "halvetra/1 " + kId + "0 0:x", EnvelopeRejection::BadInstanceId},
      {"no length", kHeader + ":x", EnvelopeRejection::BadRoomLength},
      {"leading zero", kHeader + "05:lobbyx", EnvelopeRejection::BadRoomLength},
      {"signed length", kHeader + "+5:lobbyx", EnvelopeRejection::BadRoomLength},
      {"no colon", kHeader + "5;lobbyx", EnvelopeRejection::BadRoomLength},
      {"room of 65", kHeader + "65:" + std::string(65, 'r'), EnvelopeRejection::RoomTooLong},
      {"endless digits", kHeader + std::string(1000, '9'), EnvelopeRejection::RoomTooLong},
      {"room cut short", kHeader + "5:lob", EnvelopeRejection::Truncated},
      {"room not UTF-8", kHeader + "2:\xC3\x28x", EnvelopeRejection::RoomNotUtf8},
      {"room a surrogate", kHeader + "3:\xED\xA0\x80x", EnvelopeRejection::RoomNotUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeEnvelope(c.text);
    ASSERT_TRUE(std::holds_alternative<EnvelopeRejection>(decoded));
    EXPECT_EQ(std::get<EnvelopeRejection>(decoded), c.rejection);
  }
}

TEST(Envelope, EveryCutBeforeThePayloadIsTruncated) {
  std::string text = encodeEnvelope(kId, "lobby", R"({"type":"offer"})");
  std::size_t payloadStart = text.find('{');
  for (std::size_t size = 0; size < payloadStart; ++size) {
    SCOPED_TRACE(size);
    auto decoded = decodeEnvelope(std::string_view(text).substr(0, size));
    ASSERT_TRUE(std::holds_alternative<EnvelopeRejection>(decoded));
    EXPECT_EQ(std::get<EnvelopeRejection>(decoded), EnvelopeRejection::Truncated);
  }
  // From there on, each cut is the same envelope with less payload.
  for (std::size_t size = payloadStart; size <= text.size(); ++size) {
    auto decoded = decodeEnvelope(std::string_view(text).substr(0, size));
    ASSERT_TRUE(std::holds_alternative<Envelope>(decoded));
    EXPECT_EQ(std::get<Envelope>(decoded).payload.size(), size - payloadStart);
  }
}

TEST(Envelope, RoomsAreShortUtf8) {
  EXPECT_TRUE(isValidRoom(""));
  EXPECT_TRUE(isValidRoom(std::string(64, 'r')));
  EXPECT_FALSE(isValidRoom(std::string(65, 'r')));
  EXPECT_FALSE(isValidRoom("\xFF"));
}

TEST(InstanceId, IsLowercaseHexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = randomInstanceId();
    ASSERT_EQ(id.size(), kInstanceIdLength);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // The id decodes as an envelope's.
    EXPECT_TRUE(std::holds_alternative<Envelope>(decodeEnvelope(encodeEnvelope(id, "", "x"))));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace halvetra
