/*
 * Checks how requestedRoom reads a room name out of a request target. One table holds targets that
 * must succeed, where an absent room parameter gives an empty name. The other holds targets that
 * must fail with status 400, among them empty, repeated, badly encoded and overlong names.
 */
#include <gtest/gtest.h>

#include "relay/RoomName.h"

namespace halvetra {
namespace {

TEST(RoomName, TakesTheRoomParameterDecoded) {
  struct Case {
    const char* target;
    std::string room;
  };
  const Case cases[] = {
      {"/", ""},
      {"/?", ""},
      {"/?other=1", ""},
      {"/?room=lobby", "lobby"},
      {"/?a=1&room=lobby&b=%zz", "lobby"},  // other parameters are not checked
      {"/?room=a%20b", "a b"},
      {"/?room=a+b", "a+b"},  // a plus is a plus, not a blank
      {"/?room=%2Bx%3D%26", "+x=&"},
      {"/?r%6Fom=encoded-name", "encoded-name"},
      {"/?room=caf%C3%A9", "caf\xC3\xA9"},
      {"/?room=caf\xC3\xA9", "caf\xC3\xA9"},
      {"/?room=lobby#room=other", "lobby"},
      {"/#?room=lobby", ""},  // a fragment is not a query
      {"/?rooms=x&Room=y&room_=z", ""},
      {"/path/ignored?room=x", "x"},
      {"http://relay.local:29200/?room=x", "x"},
  };
  for (const Case& c : cases) {
    auto room = requestedRoom(c.target);
    // The value is read only once ok() holds, so the first refused target ends the test.
    ASSERT_TRUE(room.ok()) << c.target;
    EXPECT_EQ(room.value(), c.room) << c.target;
  }
}

TEST(RoomName, RefusesWhatIsNotOneGoodName) {
  const std::string longest(kMaxRoomNameBytes, 'r');
  ASSERT_TRUE(requestedRoom("/?room=" + longest).ok());
  // The nine encoded characters decode to three bytes, so this name is exactly kMaxRoomNameBytes
  // long. The last target below has one more r before them and is refused.
  ASSERT_TRUE(
      requestedRoom("/?room=" + std::string(kMaxRoomNameBytes - 3, 'r') + "%E2%82%AC").ok());
  const std::string targets[] = {
      "/?room=",
      "/?room",
      "/?room=a&room=a",
      "/?room=a&room=b",
      "/?room=%",
      "/?room=%4",
      "/?room=%zz",
      "/?room=%FF",  // not UTF-8
      "/?room=%C3",  // a truncated character
      "/?room=\xC3\xA9\xC3",
      "/?room=" + longest + "r",
      "/?room=" + std::string(kMaxRoomNameBytes - 2, 'r') + "%E2%82%AC",  // bytes, not characters
  };
  for (const std::string& target : targets) {
    auto room = requestedRoom(target);
    ASSERT_FALSE(room.ok()) << target;
    EXPECT_EQ(room.error().status, 400) << target;
  }
}

}  // namespace
}  // namespace halvetra
