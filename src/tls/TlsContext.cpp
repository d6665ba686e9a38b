#include "tls/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <limits>
#include <vector>

#include "file/ReadFile.h"
#include "text/ControlCharacters.h"

namespace halvetra {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// The text of the key is wiped when it goes.
struct SecretText {
  std::string text;
  explicit SecretText(std::string&& bytes) : text(std::move(bytes)) {}
  SecretText(SecretText&& other) noexcept : text(std::move(other.text)) {}
  SecretText& operator=(SecretText&&) = delete;
  ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// OpenSSL's reason for the last thing that failed; the queue is emptied.
std::string openSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unknown error";
}

Error fileError(const TlsFile& file, const std::string& problem) {
  return Error::withDescription(file.setting + ": " + escapeControlCharacters(file.path) + " " +
                                problem);
}

// A key that wants a passphrase is refused: nobody is there to type one.
int noPassphrase(char*, int, int, void*) { return -1; }

// Nothing but a regular file of at most 1 MiB is a certificate or a key.
Expected<SecretText> readFile(const TlsFile& file) {
  auto read = readRegularFile(file.path);
  if (!read.ok()) {
    if (read.error().kind != FileRefusal::Kind::Unreadable) {
      return fileError(file, "is not a PEM file");
    }
    return fileError(file, "cannot be read: " + describe(read.error()));
  }
  return SecretText(*std::move(read));
}

Bio memoryOf(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string subjectOf(X509* certificate) {
  Bio out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  std::string subject(data, static_cast<std::size_t>(size > 0 ? size : 0));
  return subject.empty() ? "(no subject)" : subject;
}

TlsContext::Leaf leafOf(X509* certificate) {
  std::tm time{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &time) != 1) {
    return {subjectOf(certificate) + ", valid until an unreadable date",
            std::numeric_limits<double>::quiet_NaN()};
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &time);
  return {subjectOf(certificate) + ", valid until " + text, static_cast<double>(::timegm(&time))};
}

// An SSL_CTX with the pair in it, and what its certificate says.
struct Loaded {
  std::shared_ptr<SSL_CTX> context;
  TlsContext::Leaf leaf;
};

Expected<Loaded> makeContext(const TlsFiles& files) {
  ERR_clear_error();
  auto certificateText = readFile(files.certificate);
  if (!certificateText.ok()) return certificateText.error();
  auto keyText = readFile(files.privateKey);
  if (!keyText.ok()) return keyText.error();

  Bio certificates = memoryOf(certificateText->text);
  Certificate leaf(PEM_read_bio_X509(certificates.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) return fileError(files.certificate, "holds no PEM certificate: " + openSslReason());
  std::vector<Certificate> chain;
  while (Certificate next{PEM_read_bio_X509(certificates.get(), nullptr, noPassphrase, nullptr)}) {
    chain.push_back(std::move(next));
  }
  // The end of the file reads as "no start line"; anything else is a broken entry.
  unsigned long last = ERR_peek_last_error();
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return fileError(files.certificate, "holds a broken certificate: " + openSslReason());
  }
  ERR_clear_error();

  Bio keyBio = memoryOf(keyText->text);
  PrivateKey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
  if (!key)
    return fileError(files.privateKey, "holds no usable PEM private key: " + openSslReason());

  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return Error::withDescription("TLS cannot be set up: " + openSslReason());
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that just closes is a peer that left: WebSocket frames show a cut
  // of their own, so a missing close_notify needs no alarm.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their record buffers back; a write is retried from
  // wherever its bytes are gathered, a record at a time.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes whatever records have arrived, not a header and then a body.
  SSL_CTX_set_read_ahead(ctx, 1);

  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return fileError(files.certificate, "cannot be used: " + openSslReason());
  }
  for (Certificate& link : chain) {
    if (SSL_CTX_add1_chain_cert(ctx, link.get()) != 1) {
      return fileError(files.certificate, "has a chain that cannot be used: " + openSslReason());
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return fileError(files.privateKey, "does not match the certificate in " +
                                           escapeControlCharacters(files.certificate.path) + ": " +
                                           openSslReason());
  }
  return Loaded{std::move(context), leafOf(leaf.get())};
}

}  // namespace

TlsContext::TlsContext(TlsFiles files, std::shared_ptr<ssl_ctx_st> context, Leaf leaf)
    : files_(std::move(files)), context_(std::move(context)), leaf_(std::move(leaf)) {}

Expected<std::shared_ptr<TlsContext>> TlsContext::load(TlsFiles files) {
  auto made = makeContext(files);
  if (!made.ok()) return made.error();
  return std::shared_ptr<TlsContext>(
      new TlsContext(std::move(files), std::move(made->context), std::move(made->leaf)));
}

TlsSession TlsContext::newSession(int fd) const {
  SSL* ssl = nullptr;
  {
    std::lock_guard lock(mutex_);
    ssl = SSL_new(context_.get());  // holds the context: a reload leaves it alone
  }
  if (!ssl) {
    ERR_clear_error();
    return {};
  }
  TlsSession session(ssl);
  if (SSL_set_fd(ssl, fd) != 1) {
    ERR_clear_error();
    return {};
  }
  SSL_set_accept_state(ssl);
  return session;
}

Expected<void> TlsContext::reload() {
  auto made = makeContext(files_);
  if (!made.ok()) return made.error();
  std::lock_guard lock(mutex_);
  context_ = std::move(made->context);
  leaf_ = std::move(made->leaf);
  return {};
}

std::string TlsContext::describe() const {
  std::lock_guard lock(mutex_);
  return leaf_.description;
}

double TlsContext::expiresAt() const {
  std::lock_guard lock(mutex_);
  return leaf_.expiresAt;
}

}  // namespace halvetra
