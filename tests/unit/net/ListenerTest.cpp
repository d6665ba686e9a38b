/*
 * Starts a real listener on loopback, connects a plain client socket and reads the options of the
 * descriptor handed to the accept callback. A promise carries the result from the callback to the
 * waiting test.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "log/LeveledLogger.h"
#include "net/EventLoop.h"
#include "net/Listener.h"

namespace halvetra {
namespace {

using namespace std::chrono_literals;

// The value may be any nonzero number when a flag is on, so callers compare it with 0.
int optionOf(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

// The accepted socket's options come from the listening socket, not from a
// call per connection, so they must hold both ways round.
TEST(Listener, AcceptedSocketsCarryTheConfiguredOptions) {
  for (bool on : {true, false}) {
    EventLoopPool loops(1);
    ListenerConfig config;
    config.reuseAddress = on;
    config.tcpNoDelay = on;
    // Declared before the listener, whose callback refers to it, so it is destroyed after the
    // listener.
    std::promise<std::pair<int, int>> options;
    Listener listener(loops, config, makeLogger("test"),
                      [&](EventLoop&, int fd, ConnectionTracker::Token) {
                        options.set_value({optionOf(fd, IPPROTO_TCP, TCP_NODELAY) != 0,
                                           optionOf(fd, SOL_SOCKET, SO_REUSEADDR) != 0});
                        ::close(fd);
                      });
    // Port 0 lets the system pick a free port, which boundPort() then reports.
    ASSERT_FALSE(listener.start(HostAndPort{"127.0.0.1", 0}));

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener.boundPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto accepted = options.get_future();
    ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(accepted.get(), std::make_pair(int{on}, int{on})) << "configured " << on;
    ::close(client);
    listener.stop();
  }
}

}  // namespace
}  // namespace halvetra
