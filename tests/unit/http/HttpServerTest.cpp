// The HTTP server in this process on a loopback port, with routes of the
// test's own: what the relay's single route cannot show from outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "http/HttpProtocol.h"
#include "http/HttpServer.h"
#include "net/EventLoop.h"

namespace halvetra {
namespace {

// A blocking loopback client whose reads give up after a few seconds.
class Client {
 public:
  // receiveBuffer: the kernel's buffer for this end, when it should be small.
  explicit Client(std::uint16_t port, int receiveBuffer = 0)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    EXPECT_EQ(connectTo(fd_, port), 0);
  }
  ~Client() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Whether anything listens on the port now.
  static bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool connected = connectTo(fd, port) == 0;
    ::close(fd);
    return connected;
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads until text holds what, or the peer closes, or the wait runs out.
  std::string readUntil(std::string_view what) {
    std::size_t from = 0;  // what was searched already, so that long replies cost no rescans
    while (text_.find(what, from) == std::string::npos) {
      from = text_.size() < what.size() ? 0 : text_.size() - what.size() + 1;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      text_.append(buffer, static_cast<std::size_t>(n));
    }
    return text_;
  }

  std::string readToEnd() { return readUntil(std::string(1, '\0') + "never"); }

 private:
  static int connectTo(int fd, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }

  int fd_;
  std::string text_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start() {
    server_ = std::make_unique<HttpServer>(loops_, routes_, ListenerConfig{}, makeLogger("test"));
    ASSERT_FALSE(server_->start(HostAndPort{"127.0.0.1", 0}));
    port_ = server_->boundPort();
    ASSERT_NE(port_, 0);
  }
  // The listener first, then the loops, as the relay stops.
  void stop() {
    if (server_ && !stopped_) server_->stop();
    stopped_ = true;
    loops_.stop();
  }
  void TearDown() override { stop(); }

  EventLoopPool loops_{2};
  RouteTable routes_;
  std::unique_ptr<HttpServer> server_;
  bool stopped_ = false;
  std::uint16_t port_ = 0;
};

RouteResult echoBody(HttpRequest& request) {
  return HttpResponse{
      200, {{"content-type", "text/plain"}}, "got " + std::to_string(request.body.size())};
}

TEST_F(HttpServerTest, RefusesAStreamedBodyAtTheLimitAndKeepsTheConnection) {
  routes_.add("POST", {"upload"}, echoBody);
  start();
  Client client(port_);
  client.send("POST /upload HTTP/1.1\r\nContent-Length: 20000\r\n\r\n");
  client.send(std::string(10000, 'a'));
  client.send(std::string(7000, 'a'));  // 17000 bytes would pass the limit of 16384
  std::string reply = client.readUntil("Payload Too Large\"}");
  EXPECT_EQ(reply.rfind("HTTP/1.1 413 Payload Too Large\r\ncontent-length: 43\r\n", 0), 0u)
      << reply;
  EXPECT_NE(reply.find("connection: keep-alive\r\n"), std::string::npos);
  // The rest of the body is drained, then the connection takes the next request.
  client.send(std::string(3000, 'a'));
  client.send("POST /upload HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(client.readUntil("got 3").find("got 3"), std::string::npos);
}

TEST_F(HttpServerTest, TakesAStreamedBodyUnderTheLimit) {
  routes_.add("POST", {"upload"}, echoBody);
  start();
  Client client(port_);
  client.send("POST /upload HTTP/1.1\r\nContent-Length: 16383\r\n\r\n");
  client.send(std::string(8000, 'a'));
  client.send(std::string(8383, 'a'));
  EXPECT_NE(client.readUntil("got 16383").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, DoesNotMeasureABodyThatCameWhole) {
  routes_.add("POST", {"upload"}, echoBody);
  start();
  Client client(port_);
  client.send("POST /upload HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'a'));
  EXPECT_NE(client.readUntil("got 20000").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(HttpServerTest, AnswersAFailingHandlerWith500) {
  routes_.add("GET", {"fail"}, [](HttpRequest&) -> RouteResult {
    return Error::withDescription("the disk is on fire");
  });
  routes_.add("GET", {"throw"},
                       [](HttpRequest&) -> RouteResult { throw std::runtime_error("unexpected"); });
  start();
  for (const char* path : {"/fail", "/throw"}) {
    Client client(port_);
    client.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    std::string reply = client.readUntil("}");
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"({"error":true,"reason":"Something went wrong."})"), std::string::npos);
  }
}

// What a switched connection speaks in these tests: it echoes, each read
// marked, so that the test sees what reached the new protocol and when.
class EchoProtocol final : public Protocol {
 public:
  explicit EchoProtocol(Connection& connection) : connection_(connection) {}
  void say(std::string text) { connection_.queue(std::make_shared<const std::string>(std::move(text))); }
  void onInput(std::span<char> bytes) override { say("read[" + std::string(bytes.data(), bytes.size()) + "]"); }
  void onInputEnd(const std::error_code&) override { connection_.close(); }

 private:
  Connection& connection_;
};

// A switch gives the connection its new protocol in place, with every byte
// that followed the request. The 101 waits in the queue unwritten, and the
// new protocol's first bytes leave with it, unless earlier answers were
// still to be written: then it is written behind them and the switch waits.
TEST_F(HttpServerTest, TheRouteTakesTheConnectionOverInPlace) {
  routes_.add("GET", {""}, [](HttpRequest& request) -> RouteResult {
    if (!request.upgradeRequested) return StatusError{400, "Bad Request", {}};
    return SwitchProtocols{
        {{"Upgrade", "echo"}}, [](SwitchedConnection&& switched) {
          bool unwritten = switched.connection.queued(switched.response) != nullptr;
          auto echo = std::make_unique<EchoProtocol>(switched.connection);
          EchoProtocol& protocol = *echo;
          switched.connection.setProtocol(std::move(echo));
          protocol.say("held[" + switched.heldBytes + "] for " + switched.request.target +
                       (unwritten ? "" : " (101 written)"));
        }};
  });
  start();

  Client plain(port_);
  plain.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(plain.readUntil("}").find("HTTP/1.1 400 Bad Request"), std::string::npos);

  Client client(port_);
  client.send("GET /?room=1 HTTP/1.1\r\nConnection: Upgrade\r\n\r\nfirst bytes");
  std::string reply = client.readUntil("for /?room=1");
  EXPECT_EQ(reply.rfind("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\ndate: ", 0), 0u)
      << reply;
  EXPECT_NE(reply.find("\r\n\r\nheld[first bytes] for /?room=1"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("(101 written)"), std::string::npos) << reply;
  client.send("later");
  EXPECT_NE(client.readUntil("read[later]").find("read[later]"), std::string::npos);

  // Behind a pipelined request whose answer has not gone yet.
  Client pipelined(port_);
  pipelined.send(
      "GET /missing HTTP/1.1\r\n\r\n"
      "GET /?room=2 HTTP/1.1\r\nConnection: Upgrade\r\n\r\nnext");
  reply = pipelined.readUntil("for /?room=2");
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
  std::size_t switched = reply.find("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n");
  ASSERT_NE(switched, std::string::npos) << reply;
  EXPECT_NE(reply.find("\r\n\r\nheld[next] for /?room=2 (101 written)", switched),
            std::string::npos)
      << reply;
}

// Requests pipelined behind answers the peer does not read wait in the peer's
// buffers, not the server's; they are answered, in order, once it reads.
TEST_F(HttpServerTest, ReadsNoFurtherRequestsWhileAnswersWaitToBeWritten) {
  constexpr int kRequests = 1000;
  std::atomic<int> answered{0};
  routes_.add("GET", {"n"}, [&](HttpRequest& request) -> RouteResult {
    ++answered;
    std::string body = "answer " + request.target.substr(3) + ";" + std::string(16 * 1024, 'x');
    return HttpResponse{200, {{"content-type", "text/plain"}}, std::move(body)};
  });
  start();
  Client client(port_, 64 * 1024);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += "GET /n?" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  }
  client.send(requests);

  // Once the first is answered, let every loop finish what it was doing.
  for (int i = 0; i < 500 && answered == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    std::promise<void> reached;
    asio::post(loops_.at(i).context(), [&] { reached.set_value(); });
    reached.get_future().wait();
  }
  ASSERT_GT(answered, 0);
  // 16 MiB of answers would be held otherwise; what is held is what the
  // kernel's buffers took and the bound.
  EXPECT_LT(answered, kRequests / 2);

  std::string reply = client.readUntil("answer " + std::to_string(kRequests - 1) + ";");
  std::size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    at = reply.find("answer " + std::to_string(i) + ";", at);
    ASSERT_NE(at, std::string::npos) << "answer " << i << " missing or out of order";
  }
  EXPECT_EQ(answered, kRequests);
}

TEST_F(HttpServerTest, ClosesIdleConnectionsWhenTheListenerStops) {
  start();
  Client idle(port_);
  idle.send("GET /x HTTP/1.1\r\n\r\n");
  idle.readUntil("Not Found\"}");
  stop();
  EXPECT_EQ(idle.readToEnd().find("HTTP/1.1 404"), 0u);  // nothing more, then the end
}

// A request whose end has not arrived when the stop begins is still answered,
// with "connection: close", and the stop waits for it.
TEST_F(HttpServerTest, FinishesAnInFlightRequestWhenTheListenerStops) {
  routes_.add("POST", {"upload"}, echoBody);
  start();
  Client client(port_);
  // One write: once the 404 is back, the server has read the whole segment, so
  // the upload is in flight (not an idle connection) when the stop reaches it.
  client.send(
      "GET /elsewhere HTTP/1.1\r\n\r\n"
      "POST /upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345");
  ASSERT_NE(client.readUntil("Not Found\"}").find("Not Found\"}"), std::string::npos);
  std::thread stopper([this] { stop(); });
  // Wait until the stop has closed the listening socket and every loop has
  // taken the word that the server goes away, then finish the request.
  for (int i = 0; i < 500 && Client::accepts(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    std::promise<void> reached;
    asio::post(loops_.at(i).context(), [&] { reached.set_value(); });
    reached.get_future().wait();
  }
  client.send("67890");
  std::string all = client.readToEnd();
  std::string reply = all.substr(all.find("Not Found\"}") + 11);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("got 10"), std::string::npos) << reply;
  client.close();
  stopper.join();
}

TEST(HttpServerUnixSocket, ServesOnAPathThatNoOtherServerMayTake) {
  std::string path = ::testing::TempDir() + "halvetra-test-" + std::to_string(::getpid()) + ".sock";
  EventLoopPool loops(1);
  RouteTable routes;
  HttpServer first(loops, routes, ListenerConfig{}, makeLogger("test"));
  ASSERT_FALSE(first.start(UnixSocketPath{path}));

  HttpServer second(loops, routes, ListenerConfig{}, makeLogger("test"));
  std::optional<Error> error = second.start(UnixSocketPath{path});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "bind " + path + ": Address already in use (errno: 98)");

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char reply[32] = {};
  ASSERT_GT(::recv(fd, reply, sizeof reply - 1, MSG_WAITALL), 0);
  EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 404 Not Found", 0), 0u) << reply;
  ::close(fd);

  first.stop();
  // The socket file goes with the server that made it, so the path can be served again.
  EXPECT_FALSE(second.start(UnixSocketPath{path}));
  second.stop();
  loops.stop();
}

TEST(HttpServer, WritesTheStartAddress) {
  EXPECT_EQ(addressText(HostAndPort{"0.0.0.0", 29200}), "http://0.0.0.0:29200");
  EXPECT_EQ(addressText(HostAndPort{"::1", 80}), "http://[::1]:80");
  EXPECT_EQ(addressText(HostAndPort{"fe80::1%eth0", 80}, true), "https://[fe80::1%eth0]:80");
  EXPECT_EQ(addressText(HostAndPort{}), "http://127.0.0.1:8080");
  EXPECT_EQ(addressText(UnixSocketPath{"/tmp/r.sock"}), "http+unix: /tmp/r.sock");
  EXPECT_EQ(addressText(HostAndPort{"0.0.0.0", 29200}, true), "https://0.0.0.0:29200");
  EXPECT_EQ(addressText(UnixSocketPath{"/tmp/r.sock"}, true), "https+unix: /tmp/r.sock");
}

}  // namespace
}  // namespace halvetra
