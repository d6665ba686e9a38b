#include "net/Listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "text/ControlCharacters.h"

namespace halvetra {

namespace {

// The socket layer's error text: "socket: Too many open files (errno: 24)".
Error socketError(std::string_view call, int number) {
  return Error::withDescription(std::string(call) + ": " + std::strerror(number) +
                                " (errno: " + std::to_string(number) + ")");
}

struct OpenSocket {
  int fd = -1;
  int family = 0;
  int protocol = 0;
};

// socket, its options, bind and listen for one resolved address. Accepted
// sockets inherit SO_REUSEADDR and TCP_NODELAY from it, which spares every
// connection two system calls. where names the address in a bind error.
std::optional<Error> bindAndListen(OpenSocket& out, int family, int type, int protocol,
                                   const sockaddr* address, socklen_t length,
                                   const std::string& where, const ListenerConfig& config) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return socketError("socket", errno);
  int on = 1;
  if (family != AF_UNIX &&
      ((config.reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
       (config.tcpNoDelay && ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0))) {
    int number = errno;
    ::close(fd);
    return socketError("setsockopt", number);
  }
  if (::bind(fd, address, length) != 0) {
    int number = errno;
    ::close(fd);
    return socketError("bind " + where, number);
  }
  if (::listen(fd, config.backlog) != 0) {
    int number = errno;
    ::close(fd);
    return socketError("listen", number);
  }
  out = {fd, family, protocol};
  return std::nullopt;
}

// The host as resolved ("127.0.0.1" for localhost), which is what a bind tries;
// the one asked for should the system not write it.
std::string numericHost(const addrinfo& resolved, const std::string& asked) {
  char host[NI_MAXHOST];
  if (::getnameinfo(resolved.ai_addr, resolved.ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return asked;
  }
  return host;
}

std::optional<Error> openTcp(OpenSocket& out, const HostAndPort& address,
                             const ListenerConfig& config) {
  std::string host = address.host.value_or(std::string(kFallbackHost));
  std::uint16_t portNumber = address.port.value_or(kFallbackPort);
  std::string port = std::to_string(portNumber);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return Error::withDescription("getaddrinfo: " + reason + " (host: " +
                                  escapeControlCharacters(host) + ", port: " + port + ")");
  }
  // The first address that binds wins: one listening socket, never several.
  std::optional<Error> error;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    error = bindAndListen(out, ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr,
                          ai->ai_addrlen, hostPortText(numericHost(*ai, host), portNumber), config);
    if (!error) break;
  }
  ::freeaddrinfo(found);
  return error;
}

std::optional<Error> openUnix(OpenSocket& out, const std::string& path,
                              const ListenerConfig& config) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return socketError("bind " + escapeControlCharacters(path), ENAMETOOLONG);
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // An existing file is left alone, so the bind fails on it.
  return bindAndListen(out, AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof address, escapeControlCharacters(path), config);
}

}  // namespace

Listener::Listener(EventLoopPool& loops, const ListenerConfig& config, LeveledLogger logger,
                   AcceptHandler onAccept)
    : loops_(loops),
      config_(config),
      logger_(std::move(logger)),
      onAccept_(std::make_shared<const AcceptHandler>(std::move(onAccept))),
      tracker_(std::make_shared<ConnectionTracker>()),
      retryTimer_(loops.at(0).context()) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Error> Listener::start(const ListenAddress& address) {
  OpenSocket open;
  std::optional<Error> error;
  if (const auto* path = std::get_if<UnixSocketPath>(&address)) {
    error = openUnix(open, path->path, config_);
  } else {
    error = openTcp(open, std::get<HostAndPort>(address), config_);
  }
  if (error) return error;

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(open.fd, reinterpret_cast<sockaddr*>(&bound), &length);
  if (bound.ss_family == AF_INET) {
    boundPort_ = ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  } else if (bound.ss_family == AF_INET6) {
    boundPort_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port);
  } else if (const auto* path = std::get_if<UnixSocketPath>(&address)) {
    struct stat info {};
    if (::stat(path->path.c_str(), &info) == 0) {
      socketFile_ = path->path;
      socketInode_ = info.st_ino;
    }
  }

  int flags = ::fcntl(open.fd, F_GETFL);
  if (flags < 0 || ::fcntl(open.fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    int number = errno;
    ::close(open.fd);
    return socketError("fcntl", number);
  }
  fd_ = open.fd;
  std::promise<std::error_code> added;
  asio::post(loops_.at(0).context(), [&] {
    accepting_ = true;
    added.set_value(loops_.at(0).poller().add(fd_, *this));
  });
  if (std::error_code ec = added.get_future().get()) {
    ::close(std::exchange(fd_, -1));
    return socketError("epoll_ctl", ec.value());
  }
  // Each other loop's poller takes a descriptor for its set. Under a limit
  // that leaves too little room for them and for peers, the first loop
  // serves alone rather than leave the relay none to accept with.
  rlimit limit{};
  bool room = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
              (limit.rlim_cur == RLIM_INFINITY ||
               limit.rlim_cur > static_cast<rlim_t>(fd_) + kSparePerLoop * loops_.size());
  for (std::size_t i = 1; room && i < loops_.size(); ++i) {
    std::promise<void> made;
    asio::post(loops_.at(i).context(), [&, i] {
      loops_.at(i).poller().makeSet();
      made.set_value();
    });
    made.get_future().wait();
  }
  return std::nullopt;
}

// Accepted sockets are non-blocking from the start: no call of their own for it.
void Listener::onReady(std::uint32_t) {
  if (fd_ < 0 || !accepting_) return;
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      acceptFailed(errno);
      if (!accepting_) return;
      continue;
    }
    EventLoop& loop = nextServing();
    asio::post(loop.context(),
               [&loop, fd, accept = onAccept_, token = tracker_->open()]() mutable {
                 (*accept)(loop, fd, std::move(token));
               });
  }
  loops_.at(0).poller().readAgain(*this);  // more may wait
}

// The next loop in turn that can take a socket; the first always can.
EventLoop& Listener::nextServing() {
  for (std::size_t tries = 0; tries < loops_.size(); ++tries) {
    EventLoop& loop = loops_.next();
    if (loop.poller().hasSet()) return loop;
  }
  return loops_.at(0);
}

// Out of descriptors or memory: pause briefly instead of spinning, say so once
// per shortage, and keep serving the connections we have. Near the limit every
// descriptor that comes free (a peer leaving, one of our own files closed) lets
// one connection in and runs us short again; that is still the same shortage
// until kShortageQuietPeriod passes without one, or the log would get a line
// per departing peer. Anything else (a peer that left before we took it) only
// costs this one connection.
void Listener::acceptFailed(int number) {
  if (number != EMFILE && number != ENFILE && number != ENOBUFS && number != ENOMEM) return;
  auto now = std::chrono::steady_clock::now();
  if (!lastShortage_ || now - *lastShortage_ >= kShortageQuietPeriod) {
    log(logger_, LogLevel::Error, socketError("accept", number).printedForm);
  }
  lastShortage_ = now;
  accepting_ = false;
  retryTimer_.expires_after(kAcceptRetryDelay);
  retryTimer_.async_wait([this](const asio::error_code& timerError) {
    if (timerError || fd_ < 0) return;
    accepting_ = true;
    onReady(EPOLLIN);  // no edge comes for what waited meanwhile
  });
}

void Listener::closeAcceptor() {
  if (fd_ < 0) return;
  std::promise<void> closed;
  asio::post(loops_.at(0).context(), [&] {
    loops_.at(0).poller().remove(*this);
    ::close(std::exchange(fd_, -1));
    retryTimer_.cancel();
    closed.set_value();
  });
  closed.get_future().wait();
  struct stat info {};
  if (socketFile_ && ::stat(socketFile_->c_str(), &info) == 0 && info.st_ino == socketInode_) {
    ::unlink(socketFile_->c_str());
  }
  socketFile_.reset();
}

bool Listener::stop() {
  // Told before the socket closes: once nothing listens, every loop already
  // has the word queued.
  loops_.tellListenerStopping();
  closeAcceptor();
  return tracker_->waitUntilNoneOpen(kStopTimeLimit);
}

}  // namespace halvetra
