// Load generator for WebSocket relays: many clients on one thread, open-loop
// senders, one-way latency from a time stamp inside each message. It prints
// one JSON object per result on standard output and its progress on standard
// error. Only loopback addresses are used. With --ca it speaks TLS, trusting
// that CA for the relay's certificate. Against a relay with peer ids on it
// reads each client's id from its welcome and takes the "from" the relay
// puts first in every message; with --to the messages go to one client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Nanos = std::int64_t;

Nanos now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double seconds(Nanos n) { return static_cast<double>(n) / 1e9; }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "halvetra_load: %s\n", what.c_str());
  std::exit(2);
}

// CPU time of this process.
Nanos ownCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto toNanos = [](const timeval& tv) {
    return Nanos{tv.tv_sec} * 1'000'000'000 + tv.tv_usec * 1000;
  };
  return toNanos(usage.ru_utime) + toNanos(usage.ru_stime);
}

// A comma-separated list of numbers, as --port and --server-pid take them.
template <typename Number>
std::vector<Number> numberList(const std::string& text) {
  std::vector<Number> numbers;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    numbers.push_back(static_cast<Number>(std::stoi(item)));
  }
  return numbers;
}

// CPU time of another process, from /proc (user + system clock ticks); -1 if unknown.
Nanos processCpu(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return (utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process in KiB; -1 if unknown.
long processRssKib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Options {
  std::string mode;
  std::string label = "relay";
  int run = 0;
  std::uint16_t port = 0;
  // Relays that share one meeting space: client i connects to ports[i % size].
  std::vector<std::uint16_t> ports;
  int clients = 2;
  int senders = 1;
  std::size_t size = 300;
  double rate = 100;
  double duration = 5;
  int sources = 1;
  int serverPid = 0;
  std::vector<int> serverPids;  // every process that serves, CPU summed
  int times = 20;
  int cpu = -1;
  std::string log = "/dev/null";
  std::string ca;     // set: TLS, with this CA file as the only trust
  std::string token;  // set: sent as the access_token query parameter
  int roomSize = 0;   // set: client i asks for room r<i / roomSize>
  int to = -1;        // set: every message is for that client alone (peer ids on)
  std::vector<std::string> command;
};

// Latencies in microseconds, 1 us buckets up to 1 s, one bucket above.
class Histogram {
 public:
  Histogram() : counts_(kBuckets + 1) {}
  void clear() {
    std::fill(counts_.begin(), counts_.end(), 0u);
    total_ = 0;
    max_ = 0;
  }
  void add(Nanos latency) {
    auto us = static_cast<std::size_t>(std::max<Nanos>(latency, 0) / 1000);
    ++counts_[std::min(us, kBuckets)];
    ++total_;
    max_ = std::max(max_, us);
  }
  std::uint64_t total() const { return total_; }
  double percentile(double p) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(std::ceil(p / 100 * static_cast<double>(total_)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i <= kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return static_cast<double>(i);
    }
    return static_cast<double>(kBuckets);
  }
  double max() const { return static_cast<double>(max_); }

 private:
  static constexpr std::size_t kBuckets = 1'000'000;
  std::vector<std::uint32_t> counts_;
  std::uint64_t total_ = 0;
  std::size_t max_ = 0;
};

// The message: {"type":"offer","ts":"<20 digits>","ph":"<6 digits>","sdp":"<filler>"},
// with "to":"<id>" before "sdp" when it is for one client.
constexpr std::string_view kPrefix = R"({"type":"offer","ts":")";
constexpr std::size_t kStampDigits = 20;
constexpr std::string_view kPhaseKey = R"(","ph":")";
constexpr std::size_t kPhaseDigits = 6;
constexpr std::string_view kFillerKey = R"(","sdp":")";
constexpr std::string_view kEnd = R"("})";
constexpr std::size_t kStampAt = kPrefix.size();
constexpr std::size_t kPhaseAt = kStampAt + kStampDigits + kPhaseKey.size();
constexpr std::size_t kFixedBytes = kPhaseAt + kPhaseDigits + kFillerKey.size() + kEnd.size();

void writeDigits(char* at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width; i-- > 0; value /= 10) at[i] = static_cast<char>('0' + value % 10);
}

std::uint64_t readDigits(const char* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value * 10 + static_cast<unsigned>(at[i] - '0');
  return value;
}

// What a relay with peer ids on puts first in every message, and its notice
// that gives a client its id.
constexpr std::string_view kFromKey = R"({"from":")";
constexpr std::string_view kWelcome = R"({"type":"welcome","id":")";

// The "to" member of a message for one client; empty for everyone.
std::string toMember(std::string_view id) {
  return id.empty() ? std::string() : R"(","to":")" + std::string(id);
}

// The payload's size: as asked, or the least the message takes.
std::size_t payloadSize(std::size_t size, std::string_view to) {
  return std::max(size, kFixedBytes + toMember(to).size());
}

// A masked client text frame around the message; the mask key is zero, so the
// payload bytes stay as they are and can be stamped in place.
std::string messageFrame(std::size_t size, std::string_view to) {
  size = payloadSize(size, to);
  std::string payload;
  payload += kPrefix;
  payload.append(kStampDigits, '0');
  payload += kPhaseKey;
  payload.append(kPhaseDigits, '0');
  payload += toMember(to);
  payload += kFillerKey;
  const std::string_view filler = "v=0 o=- 4611731400430051336 2 IN IP4 127.0.0.1 s=- t=0 0 ";
  for (std::size_t i = 0; payload.size() + kEnd.size() < size; ++i)
    payload += filler[i % filler.size()];
  payload += kEnd;

  std::string frame;
  frame += '\x81';
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += '\xfe';
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    fail("message too large");
  }
  frame.append(4, '\0');
  return frame + payload;
}

// What one read takes, over plain sockets and TLS alike.
constexpr std::size_t kReadSize = 65536;

// The client side of TLS. The relay's chain must lead to the CA file and its
// leaf must name 127.0.0.1, as a browser would check. Read-ahead into a
// buffer as large as the plain read: one recv per readable event brings
// whatever records have arrived, as it does without TLS.
class TlsClient {
 public:
  // holdBuffers false: a connection gives its record buffers back whenever
  // they are empty (19,000 idle ones would otherwise hold 1.5 GiB).
  TlsClient(const std::string& caFile, bool holdBuffers)
      : context_(SSL_CTX_new(TLS_client_method())) {
    if (!context_) fail("SSL_CTX_new: " + reason());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    if (::access(caFile.c_str(), R_OK) != 0)
      fail("cannot read the CA file " + caFile + ": " + std::strerror(errno));
    if (SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1)
      fail("cannot load the CA file " + caFile + ": " + reason());
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    // Partial writes: flush erases what one record took and calls again.
    long mode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER;
    if (!holdBuffers) mode |= SSL_MODE_RELEASE_BUFFERS;
    SSL_CTX_set_mode(context_, mode);
    SSL_CTX_set_read_ahead(context_, 1);
    if (holdBuffers) SSL_CTX_set_default_read_buffer_len(context_, kReadSize);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;
  ~TlsClient() { SSL_CTX_free(context_); }

  // A connecting session over fd.
  SSL* open(int fd) const {
    SSL* ssl = SSL_new(context_);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) fail("SSL_new: " + reason());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_connect_state(ssl);
    return ssl;
  }

  // OpenSSL's reason for the last failure; the queue is emptied, as the
  // next call's SSL_get_error needs it to be.
  static std::string reason() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* text = code ? ERR_reason_error_string(code) : nullptr;
    return text ? text : "no reason given";
  }

 private:
  SSL_CTX* context_;
};

struct Client {
  enum class State { Connecting, TlsHandshake, Handshake, Open, Closed };
  int fd = -1;
  SSL* tls = nullptr;
  State state = State::Closed;
  std::string in;   // an unfinished frame or response head
  std::string out;  // bytes the socket has not taken yet
  bool wantWrite = false;
  std::string id;  // from the relay's welcome, with peer ids on
};

class Generator {
 public:
  explicit Generator(const Options& options)
      : options_(options),
        frame_(messageFrame(options.size, {})),
        clients_(static_cast<std::size_t>(options.clients)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    if (!options.ca.empty()) tls_ = std::make_unique<TlsClient>(options.ca, options.mode != "idle");
    payloadAt_ = frame_.size() - payloadSize(options.size, {});
    senders_ = std::min(options.senders, options.clients);
  }

  // Opens every client that is not open, at most kWindow handshakes at a time.
  // Returns the handshakes completed per second.
  double connectAll() {
    std::size_t next = 0, pending = 0;
    Nanos start = now();
    std::size_t opened = 0;
    while (true) {
      while (pending < kWindow && next < clients_.size()) {
        if (clients_[next].state == Client::State::Closed) {
          open(next);
          ++pending;
        }
        ++next;
      }
      if (pending == 0) break;
      std::size_t before = handshakes_;
      std::size_t failuresBefore = failures_;
      poll(now() + 50'000'000);
      std::size_t done = (handshakes_ - before) + (failures_ - failuresBefore);
      opened += handshakes_ - before;
      pending -= std::min(pending, done);
      if (seconds(now() - start) > 120) fail("connecting took over two minutes");
    }
    if (failures_ > 0) fail(std::to_string(failures_) + " connections failed");
    return static_cast<double>(opened) / seconds(now() - start);
  }

  struct PhaseResult {
    double rate = 0;
    std::uint64_t sent = 0, expected = 0, delivered = 0;
    double seconds = 0, generatorCpu = 0;
    Nanos serverCpu = -1;
    double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;
    bool passed() const {
      return delivered >= static_cast<std::uint64_t>(0.99 * static_cast<double>(expected)) &&
             p99 < 50'000;
    }
  };

  // Sends at rate messages/s in total for duration seconds, then waits a
  // short grace for what is still on its way.
  PhaseResult runPhase(double rate, double duration) {
    settle();
    connectAll();
    if (options_.to >= 0) address(static_cast<std::size_t>(options_.to));
    ++phase_;
    histogram_.clear();
    delivered_ = 0;
    sent_ = 0;
    PhaseResult result;
    result.rate = rate;
    // A client the relay drops during the phase still counts as a receiver.
    const std::size_t receivers = options_.to >= 0 ? 1 : openClients() - 1;
    Nanos serverCpu0 = serversCpu();
    Nanos cpu0 = ownCpu();
    Nanos start = now();
    Nanos end = start + static_cast<Nanos>(duration * 1e9);
    while (true) {
      Nanos t = now();
      if (t >= end) break;
      auto due = static_cast<std::uint64_t>(static_cast<double>(t - start) * rate / 1e9) + 1;
      if (due > sent_) sendDue(due, t);
      Nanos nextDue = start + static_cast<Nanos>(static_cast<double>(sent_) * 1e9 / rate);
      // At high rates messages leave in small bursts rather than waking the
      // generator for each one: waking costs more than the send.
      poll(std::min(std::max(nextDue, t + kSendTick), end));
    }
    Nanos sendEnd = now();
    result.generatorCpu = seconds(ownCpu() - cpu0) / seconds(sendEnd - start);
    Nanos serverCpu1 = serversCpu();
    if (serverCpu0 >= 0 && serverCpu1 >= 0) result.serverCpu = serverCpu1 - serverCpu0;
    std::uint64_t expected = sent_ * receivers;
    Nanos graceEnd = sendEnd + kGrace;
    while (delivered_ < expected && now() < graceEnd) poll(graceEnd);
    result.sent = sent_;
    result.expected = expected;
    result.delivered = delivered_;
    result.seconds = seconds(sendEnd - start);
    result.p50 = histogram_.percentile(50);
    result.p90 = histogram_.percentile(90);
    result.p99 = histogram_.percentile(99);
    result.p999 = histogram_.percentile(99.9);
    result.max = histogram_.max();
    return result;
  }

  // The CPU time of every serving process together; -1 if one is unknown.
  Nanos serversCpu() const {
    Nanos total = 0;
    for (int pid : options_.serverPids) {
      Nanos cpu = processCpu(pid);
      if (cpu < 0) return -1;
      total += cpu;
    }
    return options_.serverPids.empty() ? -1 : total;
  }

  std::size_t openClients() const {
    return static_cast<std::size_t>(
        std::count_if(clients_.begin(), clients_.end(),
                      [](const Client& c) { return c.state == Client::State::Open; }));
  }

  // Lets queued traffic of an earlier phase arrive: returns once nothing has
  // come for a while (or after a few seconds).
  void settle() {
    Nanos limit = now() + 5'000'000'000;
    while (now() < limit) {
      std::uint64_t before = received_;
      poll(now() + 100'000'000);
      if (received_ == before) return;
    }
  }

  // Messages from now on go to that client alone, by the id in its welcome
  // (which a client reconnected in this phase has only just been sent).
  void address(std::size_t target) {
    Nanos limit = now() + 10'000'000'000;
    while (clients_[target].id.empty() && now() < limit) poll(now() + 10'000'000);
    if (clients_[target].id.empty()) fail("no welcome came: are peer ids on?");
    frame_ = messageFrame(options_.size, clients_[target].id);
    payloadAt_ = frame_.size() - payloadSize(options_.size, clients_[target].id);
  }

  // Answers pings for a while without sending anything.
  void idleFor(Nanos span) {
    Nanos end = now() + span;
    while (now() < end) poll(end);
  }

 private:
  static constexpr std::size_t kWindow = 128;  // handshakes in flight, below the listen backlog
  static constexpr Nanos kGrace = 250'000'000;
  static constexpr Nanos kSendTick = 100'000;

  void open(std::size_t index) {
    Client& client = clients_[index];
    client = Client{};
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client.fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (options_.sources > 1) {
      // Several loopback source addresses give room past one address's ephemeral ports.
      ::setsockopt(client.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr =
          htonl(INADDR_LOOPBACK +
                static_cast<std::uint32_t>(index % static_cast<std::size_t>(options_.sources)));
      if (::bind(client.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)
        fail(std::string("bind: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.ports[index % options_.ports.size()]);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS)
      fail(std::string("connect: ") + std::strerror(errno));
    client.state = Client::State::Connecting;
    epoll_event event{};
    event.events = EPOLLOUT;
    event.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, client.fd, &event);
  }

  void watch(std::size_t index, bool write) {
    Client& client = clients_[index];
    if (client.wantWrite == write && client.state == Client::State::Open) return;
    client.wantWrite = write;
    epoll_event event{};
    event.events = EPOLLIN | (write ? EPOLLOUT : 0u);
    event.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
  }

  void closeClient(std::size_t index, bool failed) {
    Client& client = clients_[index];
    if (client.state == Client::State::Closed) return;
    if (client.state != Client::State::Open && failed) ++failures_;
    if (client.tls) SSL_free(std::exchange(client.tls, nullptr));
    ::close(client.fd);
    client.fd = -1;
    client.state = Client::State::Closed;
    ++closures_;
  }

  void poll(Nanos until) {
    epoll_event events[256];
    Nanos wait = std::max<Nanos>(until - now(), 0);
    timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                     static_cast<long>(wait % 1'000'000'000)};
    int n = ::epoll_pwait2(epoll_, events, 256, &timeout, nullptr);
    if (n < 0 && errno != EINTR) fail(std::string("epoll: ") + std::strerror(errno));
    Nanos arrived = now();
    for (int i = 0; i < n; ++i) {
      auto index = static_cast<std::size_t>(events[i].data.u64);
      Client& client = clients_[index];
      if (client.state == Client::State::Closed) continue;
      if (client.state == Client::State::Connecting) {
        onConnected(index);
        continue;
      }
      if (client.state == Client::State::TlsHandshake) {
        continueTls(index);
        continue;
      }
      if (events[i].events & EPOLLOUT) flush(index);
      if (client.state != Client::State::Closed &&
          (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
        onReadable(index, arrived);
    }
  }

  void onConnected(std::size_t index) {
    Client& client = clients_[index];
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      std::fprintf(stderr, "halvetra_load: connect: %s\n", std::strerror(error));
      closeClient(index, true);
      return;
    }
    if (tls_) {
      client.tls = tls_->open(client.fd);
      client.state = Client::State::TlsHandshake;
      continueTls(index);
      return;
    }
    upgrade(index);
  }

  void continueTls(std::size_t index) {
    Client& client = clients_[index];
    int result = SSL_do_handshake(client.tls);
    if (result == 1) {
      upgrade(index);
      return;
    }
    int error = SSL_get_error(client.tls, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      watch(index, error == SSL_ERROR_WANT_WRITE);
      return;
    }
    long verified = SSL_get_verify_result(client.tls);
    std::fprintf(stderr, "halvetra_load: TLS handshake: %s%s%s\n", TlsClient::reason().c_str(),
                 verified == X509_V_OK ? "" : "; certificate: ",
                 verified == X509_V_OK ? "" : X509_verify_cert_error_string(verified));
    closeClient(index, true);
  }

  // Sends the WebSocket upgrade request.
  void upgrade(std::size_t index) {
    Client& client = clients_[index];
    client.state = Client::State::Handshake;
    client.out = "GET " + requestTarget(index) +
                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(options_.port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    client.wantWrite = true;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &event);
    flush(index);
  }

  // The request target: the client's room and the token, when there are.
  std::string requestTarget(std::size_t index) const {
    std::string query;
    if (options_.roomSize > 0)
      query += "&room=r" + std::to_string(index / static_cast<std::size_t>(options_.roomSize));
    if (!options_.token.empty()) query += "&access_token=" + options_.token;
    return query.empty() ? "/" : "/?" + query.substr(1);
  }

  // The write point, as send(2) has it: how much was taken, or -1 with errno.
  // Over TLS, as much as one record carries.
  static ssize_t transmit(Client& client, const char* data, std::size_t size) {
    if (!client.tls) return ::send(client.fd, data, size, MSG_NOSIGNAL);
    std::size_t n = 0;
    int result = SSL_write_ex(client.tls, data, size, &n);
    if (result == 1) return static_cast<ssize_t>(n);
    return tlsFailure(client, result);
  }

  // The read point, as recv(2) has it. Over TLS, the plaintext of every
  // record that one recv brought, as far as size goes.
  static ssize_t receive(Client& client, char* into, std::size_t size) {
    if (!client.tls) return ::recv(client.fd, into, size, 0);
    std::size_t total = 0;
    while (total < size) {
      std::size_t n = 0;
      int result = SSL_read_ex(client.tls, into + total, size - total, &n);
      if (result != 1) {
        if (total > 0) {
          ERR_clear_error();  // what failed fails again on the next call
          break;
        }
        return tlsFailure(client, result);
      }
      total += n;
      // Nothing read ahead is left: another call would only find the socket empty.
      if (!SSL_has_pending(client.tls)) break;
    }
    return static_cast<ssize_t>(total);
  }

  // A failed TLS call as a socket call's -1 and errno: EAGAIN to wait, 0 at the end.
  static ssize_t tlsFailure(Client& client, int result) {
    int error = SSL_get_error(client.tls, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      errno = EAGAIN;
      return -1;
    }
    ERR_clear_error();
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && errno == 0)) return 0;
    if (error != SSL_ERROR_SYSCALL) errno = EPROTO;
    return -1;
  }

  void flush(std::size_t index) {
    Client& client = clients_[index];
    while (!client.out.empty()) {
      ssize_t n = transmit(client, client.out.data(), client.out.size());
      if (n < 0) {
        if (errno == EAGAIN) break;
        closeClient(index, true);
        return;
      }
      client.out.erase(0, static_cast<std::size_t>(n));
    }
    watch(index, !client.out.empty());
  }

  void onReadable(std::size_t index, Nanos arrived) {
    Client& client = clients_[index];
    // Records read ahead but not yet decrypted make no readiness event: a
    // read that filled the buffer is followed by another.
    while (readOnce(index, arrived) && client.tls && SSL_has_pending(client.tls)) {
    }
  }

  // Handles what one read brings; true if it filled the buffer.
  bool readOnce(std::size_t index, Nanos arrived) {
    Client& client = clients_[index];
    char buffer[kReadSize];
    ssize_t n = receive(client, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) {
      closeClient(index, client.state != Client::State::Open);
      return false;
    }
    const bool filled = static_cast<std::size_t>(n) == sizeof buffer;
    std::string_view data(buffer, static_cast<std::size_t>(n));
    if (!client.in.empty()) {
      client.in.append(data);
      data = client.in;
    }
    std::size_t used = 0;
    if (client.state == Client::State::Handshake) {
      auto headEnd = data.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) {
        if (client.in.empty()) client.in.assign(data);
        return filled;
      }
      if (data.rfind("HTTP/1.1 101", 0) != 0) {
        std::fprintf(stderr, "halvetra_load: handshake refused: %.*s\n", static_cast<int>(headEnd),
                     data.data());
        closeClient(index, true);
        return false;
      }
      client.state = Client::State::Open;
      ++handshakes_;
      used = headEnd + 4;
    }
    used += frames(index, data.substr(used), arrived);
    if (client.state == Client::State::Closed) return false;
    std::string rest(data.substr(used));
    client.in = std::move(rest);
    return filled;
  }

  // Handles the whole frames in data; returns how many bytes they took.
  std::size_t frames(std::size_t index, std::string_view data, Nanos arrived) {
    std::size_t at = 0;
    while (data.size() - at >= 2) {
      auto b0 = static_cast<unsigned char>(data[at]);
      auto b1 = static_cast<unsigned char>(data[at + 1]);
      std::size_t header = 2;
      std::uint64_t length = b1 & 0x7f;
      if (length == 126) {
        if (data.size() - at < 4) break;
        length = (std::uint64_t{static_cast<unsigned char>(data[at + 2])} << 8) |
                 static_cast<unsigned char>(data[at + 3]);
        header = 4;
      } else if (length == 127) {
        if (data.size() - at < 10) break;
        length = 0;
        for (std::size_t i = 0; i < 8; ++i)
          length = (length << 8) | static_cast<unsigned char>(data[at + 2 + i]);
        header = 10;
      }
      if (data.size() - at < header + length) break;
      std::string_view payload = data.substr(at + header, length);
      at += header + length;
      switch (b0 & 0x0f) {
        case 1:
          onText(index, payload, arrived);
          break;
        case 9:
          pong(index, payload);
          break;
        case 8:
          closeClient(index, false);
          return at;
        default:
          break;
      }
    }
    return at;
  }

  void onText(std::size_t index, std::string_view payload, Nanos arrived) {
    ++received_;
    if (payload.substr(0, kWelcome.size()) == kWelcome) {
      std::string_view rest = payload.substr(kWelcome.size());
      clients_[index].id = std::string(rest.substr(0, rest.find('"')));
      return;
    }
    // {"from":"<id>",REST reads as {REST from here on.
    std::size_t shift = 0;
    if (payload.substr(0, kFromKey.size()) == kFromKey) {
      std::size_t quote = payload.find('"', kFromKey.size());
      if (quote == std::string_view::npos) return;
      shift = quote + 1;
    }
    if (payload.size() < shift + kFixedBytes ||
        payload.substr(shift + 1, kPrefix.size() - 1) != kPrefix.substr(1))
      return;
    const char* at = payload.data() + shift;
    if (readDigits(at + kPhaseAt, kPhaseDigits) != phase_ % 1'000'000) return;
    ++delivered_;
    histogram_.add(arrived - static_cast<Nanos>(readDigits(at + kStampAt, kStampDigits)));
  }

  void pong(std::size_t index, std::string_view payload) {
    Client& client = clients_[index];
    client.out += '\x8a';
    client.out += static_cast<char>(0x80 | payload.size());
    client.out.append(4, '\0');
    client.out += payload;
    flush(index);
  }

  // Sends every message due by now, one write per sender.
  void sendDue(std::uint64_t due, Nanos stamp) {
    auto senders = static_cast<std::size_t>(senders_);
    std::size_t touched = std::min<std::size_t>(senders, due - sent_);
    for (; sent_ < due; ++sent_) {
      std::size_t index = sent_ % senders;
      Client& client = clients_[index];
      if (client.state != Client::State::Open) continue;
      std::size_t at = client.out.size();
      client.out += frame_;
      writeDigits(client.out.data() + at + payloadAt_ + kStampAt, kStampDigits,
                  static_cast<std::uint64_t>(stamp));
      writeDigits(client.out.data() + at + payloadAt_ + kPhaseAt, kPhaseDigits, phase_ % 1'000'000);
    }
    for (std::size_t i = 0; i < touched; ++i)
      if (clients_[i].state == Client::State::Open) flush(i);
  }

  const Options& options_;
  std::string frame_;
  std::size_t payloadAt_ = 0;
  int senders_ = 1;
  std::vector<Client> clients_;
  int epoll_ = -1;
  std::unique_ptr<TlsClient> tls_;  // empty: plain sockets
  std::size_t handshakes_ = 0, failures_ = 0, closures_ = 0;
  std::uint64_t phase_ = 0, sent_ = 0, delivered_ = 0, received_ = 0;
  Histogram histogram_;
};

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string head(const Options& options, std::string_view mode) {
  return R"({"server":")" + options.label + R"(","mode":")" + std::string(mode) + R"(","run":)" +
         std::to_string(options.run) + R"(,"clients":)" + std::to_string(options.clients) +
         R"(,"tls":)" + (options.ca.empty() ? "false" : "true");
}

std::string phaseJson(const Options& options, const Generator::PhaseResult& r) {
  std::string line =
      head(options, "fanout") + R"(,"senders":)" + std::to_string(options.senders) + R"(,"size":)" +
      std::to_string(options.size) + R"(,"rate":)" + number(r.rate) + R"(,"duration":)" +
      number(r.seconds) + R"(,"sent":)" + std::to_string(r.sent) + R"(,"expected":)" +
      std::to_string(r.expected) + R"(,"delivered":)" + std::to_string(r.delivered) +
      R"(,"deliveries_per_s":)" + number(static_cast<double>(r.delivered) / r.seconds) +
      R"(,"latency_us":{"p50":)" + number(r.p50) + R"(,"p90":)" + number(r.p90) + R"(,"p99":)" +
      number(r.p99) + R"(,"p999":)" + number(r.p999) + R"(,"max":)" + number(r.max) +
      R"(},"generator_cpu":)" + number(r.generatorCpu) + R"(,"server_cpu_s":)" +
      (r.serverCpu >= 0 ? number(seconds(r.serverCpu)) : "null") + "}";
  return line;
}

void emit(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void progress(const Generator::PhaseResult& r) {
  std::fprintf(stderr, "  rate %-9.0f delivered %.4f  p99 %.0f us  generator cpu %.2f\n", r.rate,
               r.expected ? static_cast<double>(r.delivered) / static_cast<double>(r.expected) : 0,
               r.p99, r.generatorCpu);
}

void fanout(const Options& options) {
  Generator generator(options);
  generator.connectAll();
  generator.runPhase(options.rate, std::min(options.duration, 1.0));  // warm-up
  auto result = generator.runPhase(options.rate, options.duration);
  progress(result);
  emit(phaseJson(options, result));
}

// Doubles the rate until a phase fails, then narrows the gap to 10 %.
void saturate(const Options& options) {
  Generator generator(options);
  generator.connectAll();
  const double perMessage = options.to >= 0 ? 1.0 : static_cast<double>(options.clients - 1);
  double rate = std::max(20'000.0 / perMessage, 1.0);
  generator.runPhase(rate, 0.5);  // warm-up
  double pass = 0, failRate = 0;
  Generator::PhaseResult passed, failed;
  while (true) {
    auto r = generator.runPhase(rate, options.duration);
    progress(r);
    if (!r.passed()) {
      failRate = rate;
      failed = r;
      break;
    }
    pass = rate;
    passed = r;
    if (rate * perMessage > 50e6) break;  // no relay on one core gets here
    rate *= 2;
  }
  while (failRate > 0 && pass > 0 && failRate / pass > 1.1) {
    double mid = std::sqrt(pass * failRate);
    auto r = generator.runPhase(mid, options.duration);
    progress(r);
    if (r.passed()) {
      pass = mid;
      passed = r;
    } else {
      failRate = mid;
      failed = r;
    }
  }
  Generator::PhaseResult half;
  if (pass > 0) {
    half = generator.runPhase(pass / 2, options.duration);
    progress(half);
  }
  double deliveries =
      passed.seconds > 0 ? static_cast<double>(passed.delivered) / passed.seconds : 0;
  bool generatorBound = failRate > 0 && failed.generatorCpu >= 0.9;
  std::string cpuPerMillion =
      passed.serverCpu >= 0 && passed.delivered > 0
          ? number(seconds(passed.serverCpu) / (static_cast<double>(passed.delivered) / 1e6))
          : "null";
  emit(head(options, "saturate") + R"(,"senders":)" + std::to_string(options.senders) +
       R"(,"size":)" + std::to_string(options.size) + R"(,"saturation_rate":)" + number(pass) +
       R"(,"deliveries_per_s":)" + number(deliveries) + R"(,"p50_at_half_us":)" + number(half.p50) +
       R"(,"p99_at_half_us":)" + number(half.p99) + R"(,"server_cpu_s_per_million":)" +
       cpuPerMillion + R"(,"generator_cpu":)" + number(passed.generatorCpu) +
       R"(,"failed_generator_cpu":)" + number(failed.generatorCpu) + R"(,"generator_bound":)" +
       (generatorBound ? "true" : "false") + "}");
}

void idle(const Options& options) {
  if (options.serverPid <= 0) fail("idle needs --server-pid");
  long empty = processRssKib(options.serverPid);
  Generator generator(options);
  // Where the generator is the bound, the server's CPU per handshake still compares.
  Nanos serverCpu0 = processCpu(options.serverPid);
  Nanos cpu0 = ownCpu();
  Nanos start = now();
  double handshakes = generator.connectAll();
  double connectSeconds = seconds(now() - start);
  double generatorCpu = seconds(ownCpu() - cpu0) / connectSeconds;
  Nanos serverCpu = processCpu(options.serverPid) - serverCpu0;
  generator.idleFor(2'000'000'000);  // the relay's first pings are answered and its memory settles
  long full = processRssKib(options.serverPid);
  std::size_t open = generator.openClients();
  if (open != static_cast<std::size_t>(options.clients)) fail("connections were lost while idle");
  emit(head(options, "idle") + R"(,"handshakes_per_s":)" + number(handshakes) +
       R"(,"rss_empty_kib":)" + std::to_string(empty) + R"(,"rss_kib":)" + std::to_string(full) +
       R"(,"kib_per_connection":)" + number(static_cast<double>(full - empty) / options.clients) +
       R"(,"server_cpu_us_per_handshake":)" +
       number(static_cast<double>(serverCpu) / 1e3 / options.clients) +
       R"(,"handshake_generator_cpu":)" + number(generatorCpu) + "}");
}

bool accepting(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Time from exec to an accepted connection, once per start.
void startup(const Options& options) {
  if (options.command.empty()) fail("startup needs a command after --");
  std::vector<char*> argv;
  for (const auto& word : options.command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  for (int i = 0; i < options.times; ++i) {
    if (accepting(options.port)) fail("something already listens on the port");
    Nanos start = now();
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      if (options.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(options.cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
      int log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    Nanos limit = start + 10'000'000'000;
    bool up = false;
    while (now() < limit) {
      if (accepting(options.port)) {
        up = true;
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) fail("the server exited during start");
      ::usleep(100);
    }
    Nanos took = now() - start;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!up) fail("the server did not listen within 10 s");
    emit(R"({"server":")" + options.label + R"(","mode":"startup","run":)" + std::to_string(i) +
         R"(,"ms":)" + number(static_cast<double>(took) / 1e6) + "}");
  }
}

const char* kUsage =
    "usage: halvetra_load MODE --port PORT[,PORT...] [options]\n"
    "modes:\n"
    "  fanout    N clients, S senders, open-loop total rate R for D seconds\n"
    "  saturate  the highest rate with >= 99% delivered and p99 < 50 ms\n"
    "  idle      N idle connections: handshakes/s and the server's memory\n"
    "  startup   exec to listening, --times starts of the command after --\n"
    "options: --clients N --senders S --size BYTES --rate R --duration D\n"
    "         --sources K (loopback source addresses) --server-pid PID[,PID...]\n"
    "         (several ports: relays sharing one space, the clients spread over them;\n"
    "         several pids: their CPU summed)\n"
    "         --label NAME --run K --times N --cpu C --log FILE\n"
    "         --ca FILE (TLS, trusting only the CA certificates in FILE)\n"
    "         --token JWT (sent as access_token) --room-size N (client i in room r<i/N>)\n"
    "         --to K (every message for client K alone, by the id in its welcome;\n"
    "         the relay must have peer ids on)\n";

Options parse(int argc, char** argv) {
  if (argc < 2) fail(kUsage);
  Options options;
  options.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--") {
      options.command.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) fail("missing value for " + word);
    std::string value = argv[++i];
    if (word == "--port")
      options.ports = numberList<std::uint16_t>(value);
    else if (word == "--clients")
      options.clients = std::stoi(value);
    else if (word == "--senders")
      options.senders = std::stoi(value);
    else if (word == "--size")
      options.size = std::stoul(value);
    else if (word == "--rate")
      options.rate = std::stod(value);
    else if (word == "--duration")
      options.duration = std::stod(value);
    else if (word == "--sources")
      options.sources = std::stoi(value);
    else if (word == "--server-pid")
      options.serverPids = numberList<int>(value);
    else if (word == "--label")
      options.label = value;
    else if (word == "--run")
      options.run = std::stoi(value);
    else if (word == "--times")
      options.times = std::stoi(value);
    else if (word == "--cpu")
      options.cpu = std::stoi(value);
    else if (word == "--log")
      options.log = value;
    else if (word == "--ca")
      options.ca = value;
    else if (word == "--token")
      options.token = value;
    else if (word == "--room-size")
      options.roomSize = std::stoi(value);
    else if (word == "--to")
      options.to = std::stoi(value);
    else
      fail("unknown option " + word + "\n" + kUsage);
  }
  if (options.ports.empty() || options.ports.front() == 0) fail("--port is required");
  options.port = options.ports.front();
  if (!options.serverPids.empty()) options.serverPid = options.serverPids.front();
  if (options.clients < 2 && options.mode != "idle") fail("--clients must be at least 2");
  if (options.to >= options.clients || (options.to >= 0 && options.to < options.senders))
    fail("--to must name a client that does not send");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  raiseDescriptorLimit();
  ::signal(SIGPIPE, SIG_IGN);
  if (options.mode == "fanout")
    fanout(options);
  else if (options.mode == "saturate")
    saturate(options);
  else if (options.mode == "idle")
    idle(options);
  else if (options.mode == "startup")
    startup(options);
  else
    fail(kUsage);
  return 0;
}
