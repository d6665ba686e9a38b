// The TLS transport speaking to an OpenSSL client over a socket pair, on a
// loop's poller: writes the socket takes piecemeal, reads smaller than what
// TLS buffered, the ends.

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <asio/error.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/EventLoop.h"
#include "net/TlsTransport.h"
#include "tls/TlsContext.h"

namespace halvetra {
namespace {

// A self-signed pair in a folder of its own.
class SelfSignedPair {
 public:
  SelfSignedPair() {
    folder_ = std::filesystem::temp_directory_path() /
              ("halvetra-tls-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(folder_);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    FILE* out = std::fopen(certificatePath().c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    out = std::fopen(keyPath().c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  ~SelfSignedPair() { std::filesystem::remove_all(folder_); }

  std::string certificatePath() const { return folder_ / "server.pem"; }
  std::string keyPath() const { return folder_ / "server.key"; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path folder_;
};

// What the test does with the transport's readiness: reads into a chunk at
// a time, and writes a gather list from where the last write stopped.
class Driver : public TransportEvents {
 public:
  Driver(Transport& transport, std::size_t chunk) : transport_(transport), buffer_(chunk) {}

  std::string got;
  std::error_code end;  // what ended reading
  std::vector<iovec> writing;
  std::size_t written = 0;
  std::error_code writeError;

  void onReadable() override {
    if (end) return;
    std::size_t n = transport_.readSome(buffer_, end);
    got.append(buffer_.data(), n);
    if (end == asio::error::would_block) end = {};
    if (!end && n == buffer_.size()) transport_.readAgain();
  }
  void onWritable() override { write(); }

  void write() {
    while (!writing.empty() && !writeError) {
      std::error_code ec;
      std::size_t n = transport_.writeNow(writing, ec);
      if (ec) {
        if (ec != asio::error::would_block) writeError = ec;
        return;
      }
      written += n;
      while (!writing.empty() && n >= writing.front().iov_len) {
        n -= writing.front().iov_len;
        writing.erase(writing.begin());
      }
      if (n == 0) continue;
      writing.front().iov_base = static_cast<char*>(writing.front().iov_base) + n;
      writing.front().iov_len -= n;
      return;  // the rest once the socket takes more
    }
  }

 private:
  Transport& transport_;
  std::vector<char> buffer_;
};

// The relay's end as a TLS transport, and a blocking OpenSSL client at the other.
class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded =
        TlsContext::load({{"CERTIFICATE", pair_.certificatePath()}, {"KEY", pair_.keyPath()}});
    ASSERT_TRUE(loaded.ok());
    context_ = loaded.value();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Small buffers, so that writes stop and go on many times.
    int size = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    transport_.emplace(loop_, fds[0], context_->newSession(fds[0]));
    clientFd_ = fds[1];
    clientContext_ = SSL_CTX_new(TLS_client_method());
    client_ = SSL_new(clientContext_);
    SSL_set_fd(client_, clientFd_);
  }
  void TearDown() override {
    if (peer_.joinable()) peer_.join();
    if (transport_) transport_->close();
    transport_.reset();
    driver_.reset();
    SSL_free(client_);
    SSL_CTX_free(clientContext_);
    ::close(clientFd_);
  }

  Driver& drive(std::size_t chunk) {
    driver_.emplace(*transport_, chunk);
    EXPECT_FALSE(transport_->start(*driver_));
    return *driver_;
  }

  // Runs the loop until done says so, for ten seconds at most.
  template <typename Done>
  void runUntil(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      loop_.context().restart();
      loop_.context().run_for(std::chrono::milliseconds(20));
    }
  }

  // Runs the client on a thread of its own, after its handshake.
  template <typename F>
  void client(F f) {
    peer_ = std::thread([this, f] {
      if (SSL_connect(client_) != 1) {
        ERR_print_errors_fp(stderr);
        return;
      }
      f(client_);
    });
  }

  // Reads until `size` bytes came, or the stream ended or failed.
  std::string readUpTo(std::size_t size, std::size_t chunk, std::error_code& end) {
    Driver& driver = drive(chunk);
    runUntil([&] { return driver.got.size() >= size || driver.end; });
    end = driver.end;
    return driver.got;
  }

  SelfSignedPair pair_;
  std::shared_ptr<TlsContext> context_;
  EventLoop loop_{EventLoop::Runner::Caller};
  std::optional<TlsTransport> transport_;
  std::optional<Driver> driver_;
  int clientFd_ = -1;
  SSL_CTX* clientContext_ = nullptr;
  SSL* client_ = nullptr;
  std::thread peer_;
};

std::string pattern(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return out;
}

TEST_F(TlsPair, AGatherWriteThatTheSocketTakesPiecemealArrivesWhole) {
  // Sizes around a record's edge, empty ones, and a few larger than a record.
  std::vector<std::string> pieces;
  std::string expected;
  for (std::size_t i = 0; i < 300; ++i) {
    std::size_t size = i % 50 == 0 ? 40000 : i % 7 == 0 ? 0 : (i * 1237) % 17000;
    pieces.push_back(pattern(size, i));
    expected += pieces.back();
  }
  std::string received;
  client([&](SSL* ssl) {
    char buffer[3000];
    while (received.size() < expected.size()) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1) return;
      received.append(buffer, n);
      // A slow reader: the relay's side fills up again and again.
      if (received.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Driver& driver = drive(1000);
  for (auto& piece : pieces) driver.writing.push_back({piece.data(), piece.size()});
  driver.write();
  runUntil([&] { return driver.writing.empty() || driver.writeError; });
  peer_.join();
  EXPECT_FALSE(driver.writeError) << driver.writeError.message();
  EXPECT_EQ(driver.written, expected.size());
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
}

TEST_F(TlsPair, ReadsSmallerThanWhatTlsBufferedStillGetEverything) {
  const std::string sent = pattern(200000, 3);
  client([&](SSL* ssl) {
    std::size_t n = 0;
    // Then nothing more, and the socket stays open: only what TLS already
    // holds can finish the read.
    SSL_write_ex(ssl, sent.data(), sent.size(), &n);
  });
  std::error_code end;
  std::string got = readUpTo(sent.size(), 1000, end);
  EXPECT_FALSE(end) << end.message();
  EXPECT_TRUE(got == sent) << "got " << got.size() << " of " << sent.size();
}

TEST_F(TlsPair, ThePeersEndReadsAsEofWithOrWithoutCloseNotify) {
  for (bool closeNotify : {true, false}) {
    SCOPED_TRACE(closeNotify ? "close_notify" : "bare close");
    if (!closeNotify) {
      TearDown();
      SetUp();
    }
    client([&](SSL* ssl) {
      std::size_t n = 0;
      SSL_write_ex(ssl, "hello", 5, &n);
      if (closeNotify) SSL_shutdown(ssl);
      ::shutdown(clientFd_, SHUT_WR);
    });
    std::error_code end;
    EXPECT_EQ(readUpTo(6, 100, end), "hello");
    EXPECT_EQ(end, asio::error::eof) << end.message();
    EXPECT_FALSE(TlsSession::isTlsError(end));
  }
}

TEST_F(TlsPair, PlainHttpIsATlsFailure) {
  ASSERT_EQ(::write(clientFd_, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  std::error_code end;
  EXPECT_EQ(readUpTo(1, 100, end), "");
  EXPECT_TRUE(TlsSession::isTlsError(end)) << end.message();
}

}  // namespace
}  // namespace halvetra
