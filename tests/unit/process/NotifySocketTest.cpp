/*
 * Checks how a notify address is read and that states sent to it arrive. notifySocketPath turns a
 * variable's value into the bytes for sun_path, or nothing when the value is unusable;
 * NotifySocket then sends to a NotifyReceiver bound to the same address.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "process/NotifyReceiver.h"
#include "process/NotifySocket.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(NotifySocket, ReadsTheAddressFromTheVariable) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> path;
  };
  const std::string longest(107, 'x');  // with its NUL, fills sun_path
  // A path needs room for its NUL, so 107 bytes pass and 108 fail; an abstract name goes by
  // length, so its leading NUL plus 107 bytes may fill all 108.
  const Case cases[] = {
      {"absolute path", "/run/systemd/notify", "/run/systemd/notify"},
      {"abstract name", "@halvetra/notify", "\0halvetra/notify"s},
      {"empty", "", std::nullopt},
      {"relative path", "run/notify", std::nullopt},
      {"only the at sign", "@", "\0"s},
      {"longest path", "/" + longest.substr(1), "/" + longest.substr(1)},
      {"path one too long", "/" + longest, std::nullopt},
      {"abstract name fills sun_path", "@" + longest, "\0"s + longest},
      {"abstract name one too long", "@x" + longest, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notifySocketPath(c.value), c.path);
  }
}

TEST(NotifySocket, SendsEachStateAsOneDatagram) {
  const std::string addresses[] = {
      testing::TempDir() + "notify-" + std::to_string(::getpid()),
      "@halvetra-test-notify-" + std::to_string(::getpid()),
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    // Binds before anything is sent; both datagrams then wait in its queue, so one thread can send
    // and receive.
    NotifyReceiver manager(address);
    ASSERT_TRUE(manager.bound());
    NotifySocket socket(address);
    socket.send("READY=1");
    socket.send("STOPPING=1");
    EXPECT_EQ(manager.receive(5s), "READY=1");
    EXPECT_EQ(manager.receive(5s), "STOPPING=1");
  }
}

}  // namespace
}  // namespace halvetra
