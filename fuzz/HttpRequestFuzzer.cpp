// Arbitrary bytes into a real connection speaking HTTP over a socket pair:
// whatever comes in, the connection answers with whole responses or nothing,
// and ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "http/HttpProtocol.h"
#include "http/RouteTable.h"
#include "net/Connection.h"
#include "net/ConnectionTracker.h"
#include "net/EventLoop.h"
#include "net/SocketTransport.h"

namespace {

using namespace halvetra;

// What a switched connection speaks here: it echoes what the peer sent
// during the switch and after it, to exercise the hand-over.
class EchoProtocol final : public Protocol {
 public:
  explicit EchoProtocol(Connection& connection) : connection_(connection) {}
  void say(std::string bytes) {
    connection_.queue(std::make_shared<const std::string>(std::move(bytes)));
  }
  void onInput(std::span<char> bytes) override { say(std::string(bytes.data(), bytes.size())); }
  void onInputEnd(const std::error_code&) override { connection_.close(); }

 private:
  Connection& connection_;
};

struct World {
  EventLoopPool loops{1};
  RouteTable routes;
  std::shared_ptr<HttpServerShared> shared;
  std::shared_ptr<ConnectionTracker> tracker = std::make_shared<ConnectionTracker>();

  World() {
    routes.add("GET", {""}, [](HttpRequest& request) -> RouteResult {
      if (!request.upgradeRequested) return StatusError{400, "Bad Request", {}};
      // A switch that echoes what was held, to exercise the hand-over.
      return SwitchProtocols{{{"Upgrade", "echo"}}, [](SwitchedConnection&& switched) {
                               auto echo = std::make_unique<EchoProtocol>(switched.connection);
                               EchoProtocol& protocol = *echo;
                               switched.connection.setProtocol(std::move(echo));
                               if (!switched.heldBytes.empty())
                                 protocol.say(std::move(switched.heldBytes));
                             }};
    });
    routes.add("POST", {"upload"}, [](HttpRequest& request) -> RouteResult {
      return HttpResponse{200, {}, std::to_string(request.body.size())};
    });
    shared = std::make_shared<HttpServerShared>(routes, makeLogger("fuzz"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Request logs would drown the fuzzer's own output.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The server's side non-blocking, as the listener accepts it.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  EventLoop& loop = world.loops.at(0);
  asio::post(loop.context(), [&loop, fd = fds[0]] {
    HttpProtocol::serve(
        std::make_shared<Connection>(loop, std::make_unique<SocketTransport>(loop, fd),
                                     world.tracker->open()),
        world.shared);
  });

  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::write(fds[1], data + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  std::string out;
  char buffer[65536];
  pollfd readable{fds[1], POLLIN, 0};
  while (::poll(&readable, 1, 5000) > 0) {
    ssize_t n = ::read(fds[1], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  // Whatever was answered starts as a response does.
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) __builtin_trap();
  return 0;
}
