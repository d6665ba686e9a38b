#include "backplane/Backplane.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "backplane/Envelope.h"
#include "backplane/InstanceId.h"
#include "backplane/RedisAsio.h"
#include "metrics/Counters.h"
#include "text/ControlCharacters.h"

namespace halvetra {

// One connection to Redis. Its handshake goes through the steps in order,
// skipping those the settings do not ask for: AUTH with a password, SELECT
// with a database other than 0, SUBSCRIBE on the subscriber.
struct Backplane::Link {
  enum class Step { Closed, Connecting, Auth, Select, Subscribe, Ready };

  Backplane& owner;
  const bool subscribes;
  redisAsyncContext* context = nullptr;  // null while closed, and while we free it
  Step step = Step::Closed;
};

// hiredis's callbacks. They run on the backplane's loop, inside hiredis, which
// must not have the context they come from freed under it: failures are posted.
// Errors are read from the context's own buffer (c.errstr), which hiredis
// fills before it calls, not from the copy it makes afterwards.
struct LinkCallbacks {
  using Link = Backplane::Link;
  using Fault = Backplane::Fault;

  // The link a context still belongs to; none for a context we are freeing,
  // whose callbacks then come with no reply and have nothing left to do.
  static Link* linkOf(const redisAsyncContext* context) {
    auto* link = static_cast<Link*>(context->data);
    return link != nullptr && link->context == context ? link : nullptr;
  }

  static std::string text(const redisReply* reply) {
    return std::string(reply->str, static_cast<std::size_t>(reply->len));
  }

  static void onConnect(const redisAsyncContext* context, int status) {
    Link* link = linkOf(context);
    if (link == nullptr) return;
    if (status != REDIS_OK) {
      // hiredis frees the context when this returns.
      link->context = nullptr;
      link->step = Link::Step::Closed;
      link->owner.postFailure(Fault::Unreachable, context->c.errstr);
      return;
    }
    link->owner.continueHandshake(*link);
  }

  static void onDisconnect(const redisAsyncContext* context, int /*status*/) {
    Link* link = linkOf(context);
    if (link == nullptr) return;
    link->context = nullptr;
    link->step = Link::Step::Closed;
    // An error reply that came unasked (too many clients, no password given
    // where one is wanted) is Redis refusing us; anything else is the network.
    bool refused = context->c.err == REDIS_ERR_OTHER;
    link->owner.postFailure(refused ? Fault::Refused : Fault::Unreachable,
                            context->c.err != 0 ? context->c.errstr : "closed");
  }

  // The answer to act on, or null: none when the context is being freed, and
  // none after an error answer, which is Redis refusing us and fails the link.
  static const redisReply* answerFor(Link* link, void* reply) {
    if (link == nullptr || reply == nullptr) return nullptr;
    auto* answer = static_cast<const redisReply*>(reply);
    if (answer->type == REDIS_REPLY_ERROR) {
      link->owner.postFailure(Fault::Refused, text(answer));
      return nullptr;
    }
    return answer;
  }

  static void onHandshakeReply(redisAsyncContext* context, void* reply, void* /*privdata*/) {
    Link* link = linkOf(context);
    if (answerFor(link, reply) != nullptr) link->owner.continueHandshake(*link);
  }

  // The subscriber's one callback: the subscription's confirmation, then
  // every message on the channel.
  static void onChannel(redisAsyncContext* context, void* reply, void* /*privdata*/) {
    Link* link = linkOf(context);
    const redisReply* answer = answerFor(link, reply);
    if (answer == nullptr) return;
    if (answer->type != REDIS_REPLY_ARRAY || answer->elements < 3) return;
    const redisReply* kind = answer->element[0];
    const redisReply* body = answer->element[2];
    if (kind->type != REDIS_REPLY_STRING) return;
    std::string_view what(kind->str, static_cast<std::size_t>(kind->len));
    if (what == "message" && body->type == REDIS_REPLY_STRING) {
      link->owner.receive({body->str, static_cast<std::size_t>(body->len)});
    } else if (what == "subscribe" && link->step == Link::Step::Subscribe) {
      link->owner.continueHandshake(*link);
    }
  }

  // Every PUBLISH ends here once: with Redis's answer, or with none when its
  // connection goes first. privdata is the envelope's size.
  static void onPublished(redisAsyncContext* context, void* reply, void* privdata) {
    auto* link = static_cast<Link*>(context->data);
    bool published = reply != nullptr && static_cast<redisReply*>(reply)->type != REDIS_REPLY_ERROR;
    count(published ? Counter::BackplanePublished : Counter::BackplaneDropped);
    link->owner.release(static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(privdata)));
  }
};

namespace {

std::string hostAndPort(const BackplaneSettings& settings) {
  bool ipv6 = settings.host.find(':') != std::string::npos;
  std::string host = escapeControlCharacters(settings.host);
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(settings.port);
}

// Sends one command on a connected context; false when hiredis refuses it
// (the context is going away).
bool command(redisAsyncContext* context, redisCallbackFn* callback, void* privdata,
             std::initializer_list<std::string_view> words) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (std::string_view word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  return redisAsyncCommandArgv(context, callback, privdata, static_cast<int>(argv.size()),
                               argv.data(), lengths.data()) == REDIS_OK;
}

}  // namespace

Backplane::Backplane(BackplaneSettings settings, Deliver deliver, LeveledLogger logger)
    : settings_(std::move(settings)),
      deliver_(std::move(deliver)),
      logger_(std::move(logger)),
      instanceId_(randomInstanceId()),
      where_(hostAndPort(settings_)),
      loop_(1),
      resolver_(loop_.at(0).context()),
      retryTimer_(loop_.at(0).context()),
      connectTimer_(loop_.at(0).context()),
      subscriber_(new Link{*this, true}),
      publisher_(new Link{*this, false}) {}

Backplane::~Backplane() { stop(); }

void Backplane::start() {
  if (started_) return;
  started_ = true;
  asio::post(loop_.at(0).context(), [this] { connectInLoop(); });
}

void Backplane::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::post(loop_.at(0).context(), [this] {
    stopping_ = true;
    resolver_.cancel();
    retryTimer_.cancel();
    closeLinks();
    if (connected_.exchange(false)) setBackplaneConnected(false);
  });
  loop_.stop();
}

void Backplane::publish(std::string_view room, std::string_view payload) {
  if (!connected() || !isValidRoom(room)) {
    count(Counter::BackplaneDropped);
    return;
  }
  std::string envelope = encodeEnvelope(instanceId_, room, payload);
  std::size_t size = envelope.size();
  std::size_t queued = queuedBytes_.load(std::memory_order_relaxed);
  do {
    // Short of full, any envelope is taken: the largest message a peer may
    // send gets through whatever else waits.
    if (queued >= kMaxQueuedBytes) {
      count(Counter::BackplaneDropped);
      if (!overflowing_.exchange(true)) {
        log(logger_, LogLevel::Warning,
            "Backplane: Redis at " + where_ +
                " is not keeping up; dropping messages for the other relays until it does");
      }
      return;
    }
  } while (!queuedBytes_.compare_exchange_weak(queued, queued + size, std::memory_order_relaxed));
  // One queue per loop, run in order: one thread's messages keep theirs.
  asio::post(loop_.at(0).context(),
             [this, envelope = std::move(envelope)] { publishInLoop(envelope); });
}

void Backplane::release(std::size_t bytes) {
  std::size_t left = queuedBytes_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  // Half the cap free again ends the episode: room for a burst, not a line per message.
  if (left <= kMaxQueuedBytes / 2 && overflowing_.load(std::memory_order_relaxed) &&
      overflowing_.exchange(false)) {
    log(logger_, LogLevel::Notice, "Backplane: Redis at " + where_ + " keeps up again");
  }
}

void Backplane::connectInLoop() {
  if (stopping_) return;
  addresses_.clear();
  addressIndex_ = 0;
  std::error_code notAddress;
  asio::ip::make_address(settings_.host, notAddress);
  if (!notAddress) {
    addresses_.push_back(settings_.host);
    openLinks();
    return;
  }
  // A name is looked up off the loop (Asio's resolver has a thread for it),
  // and hiredis is handed the addresses, so it never waits on a lookup.
  resolver_.async_resolve(
      settings_.host, std::to_string(settings_.port),
      [this, generation = generation_](const std::error_code& error,
                                       const asio::ip::tcp::resolver::results_type& results) {
        if (error == asio::error::operation_aborted || generation != generation_ || stopping_) {
          return;
        }
        if (error) {
          failInLoop(Fault::Unreachable, error.message());
          return;
        }
        // IPv4 first, as a Redis bound to 127.0.0.1 is found under "localhost".
        for (bool v4 : {true, false}) {
          for (const auto& entry : results) {
            asio::ip::address address = entry.endpoint().address();
            std::string text = address.to_string();
            if (address.is_v4() == v4 &&
                std::find(addresses_.begin(), addresses_.end(), text) == addresses_.end()) {
              addresses_.push_back(std::move(text));
            }
          }
        }
        if (addresses_.empty()) {
          failInLoop(Fault::Unreachable, "the name has no address");
          return;
        }
        openLinks();
      });
}

void Backplane::openLinks() {
  ++generation_;
  connectTimer_.expires_after(kConnectLimit);
  connectTimer_.async_wait([this, generation = generation_](const std::error_code& error) {
    if (error || generation != generation_ || stopping_ || connected()) return;
    failInLoop(Fault::Unreachable,
               "no answer within " + std::to_string(kConnectLimit.count() / 1000) + " s");
  });
  openLink(*subscriber_);
  openLink(*publisher_);
}

void Backplane::openLink(Link& link) {
  // A numeric address: hiredis connects without blocking and without a lookup.
  redisAsyncContext* context = redisAsyncConnect(addresses_[addressIndex_].c_str(), settings_.port);
  if (context == nullptr) {
    postFailure(Fault::Unreachable, "out of memory");
    return;
  }
  if (context->c.err != 0) {
    std::string why = context->c.errstr;
    redisAsyncFree(context);
    postFailure(Fault::Unreachable, why);
    return;
  }
  context->data = &link;
  link.context = context;
  link.step = Link::Step::Connecting;
  attachToLoop(context, loop_.at(0).context());
  redisAsyncSetConnectCallback(context, &LinkCallbacks::onConnect);
  redisAsyncSetDisconnectCallback(context, &LinkCallbacks::onDisconnect);
}

void Backplane::continueHandshake(Link& link) {
  using Step = Link::Step;
  bool sent = true;
  if (link.step < Step::Auth && !settings_.password.empty()) {
    link.step = Step::Auth;
    if (settings_.user.empty()) {
      sent = command(link.context, &LinkCallbacks::onHandshakeReply, nullptr,
                     {"AUTH", settings_.password});
    } else {
      sent = command(link.context, &LinkCallbacks::onHandshakeReply, nullptr,
                     {"AUTH", settings_.user, settings_.password});
    }
  } else if (link.step < Step::Select && settings_.db != 0) {
    link.step = Step::Select;
    sent = command(link.context, &LinkCallbacks::onHandshakeReply, nullptr,
                   {"SELECT", std::to_string(settings_.db)});
  } else if (link.step < Step::Subscribe && link.subscribes) {
    link.step = Step::Subscribe;
    sent =
        command(link.context, &LinkCallbacks::onChannel, nullptr, {"SUBSCRIBE", settings_.channel});
  } else {
    link.step = Step::Ready;
    linkReady();
  }
  if (!sent) postFailure(Fault::Unreachable, "the connection is closing");
}

void Backplane::linkReady() {
  if (subscriber_->step != Link::Step::Ready || publisher_->step != Link::Step::Ready) return;
  connectTimer_.cancel();
  retryDelay_ = kFirstRetryDelay;
  rejectionLogged_ = false;
  faultLogged_.reset();
  // Before the line: whoever reads it may publish at once.
  connected_.store(true);
  setBackplaneConnected(true);
  if (everConnected_) {
    log(logger_, LogLevel::Notice, "Backplane connected again to Redis at " + where_);
  } else {
    log(logger_, LogLevel::Notice,
        "Backplane connected to Redis at " + where_ + ", channel " +
            escapeControlCharacters(settings_.channel));
  }
  everConnected_ = true;
}

void Backplane::postFailure(Fault fault, std::string why) {
  asio::post(loop_.at(0).context(), [this, generation = generation_, fault, why = std::move(why)] {
    if (generation != generation_ || stopping_) return;
    failInLoop(fault, why);
  });
}

void Backplane::failInLoop(Fault fault, const std::string& reason) {
  if (stopping_) return;
  closeLinks();
  bool wasConnected = connected_.exchange(false);
  if (wasConnected) setBackplaneConnected(false);
  // The next address of the name, at once: only the last one's failure counts.
  if (!wasConnected && fault == Fault::Unreachable && addressIndex_ + 1 < addresses_.size()) {
    ++addressIndex_;
    openLinks();
    return;
  }

  // Redis's own words, or the system's: text from outside, for the log.
  std::string why = escapeControlCharacters(reason);
  if (wasConnected) {
    log(logger_, LogLevel::Warning,
        "Backplane lost Redis at " + where_ + " (" + why +
            "); retrying, and dropping messages for the other relays until it is back");
    faultLogged_ = Fault::Unreachable;
  } else if (faultLogged_ != fault) {
    faultLogged_ = fault;
    if (fault == Fault::Refused) {
      log(logger_, LogLevel::Error,
          "Backplane: Redis at " + where_ + " refused us (" + why +
              "); check the user and password, retrying");
    } else {
      log(logger_, LogLevel::Warning,
          "Backplane cannot reach Redis at " + where_ + " (" + why +
              "); retrying, and dropping messages for the other relays until it is there");
    }
  }

  retryTimer_.expires_after(retryDelay_);
  retryTimer_.async_wait([this](const std::error_code& error) {
    if (!error && !stopping_) connectInLoop();
  });
  retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
}

void Backplane::closeLinks() {
  ++generation_;
  connectTimer_.cancel();
  for (Link* link : {subscriber_.get(), publisher_.get()}) {
    link->step = Link::Step::Closed;
    if (redisAsyncContext* context = std::exchange(link->context, nullptr)) {
      // Runs what is pending with no reply: the PUBLISHes give back their bytes.
      redisAsyncFree(context);
    }
  }
}

void Backplane::publishInLoop(const std::string& envelope) {
  std::size_t size = envelope.size();
  bool sent = publisher_->step == Link::Step::Ready &&
              command(publisher_->context, &LinkCallbacks::onPublished,
                      reinterpret_cast<void*>(static_cast<std::uintptr_t>(size)),
                      {"PUBLISH", settings_.channel, envelope});
  if (!sent) {
    count(Counter::BackplaneDropped);
    release(size);
  }
}

void Backplane::receive(std::string_view text) {
  auto decoded = decodeEnvelope(text);
  if (auto* rejection = std::get_if<EnvelopeRejection>(&decoded)) {
    count(Counter::BackplaneRejected);
    if (!rejectionLogged_) {
      rejectionLogged_ = true;
      log(logger_, LogLevel::Warning,
          "Backplane ignores what is not a relay's message on channel " +
              escapeControlCharacters(settings_.channel) + " (the first was " +
              std::string(rejectionText(*rejection)) + "); each one is counted as rejected");
    }
    return;
  }
  const Envelope& envelope = std::get<Envelope>(decoded);
  if (envelope.instanceId == instanceId_) return;  // our own, back from Redis
  // An exception must not unwind through hiredis, which is C.
  try {
    count(deliver_(envelope.room, envelope.payload) ? Counter::BackplaneReceived
                                                    : Counter::BackplaneRejected);
  } catch (const std::exception& e) {
    log(logger_, LogLevel::Error, std::string("Backplane delivery failed: ") + e.what());
  }
}

}  // namespace halvetra
