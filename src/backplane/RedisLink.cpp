#include "backplane/RedisLink.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "backplane/RedisAsio.h"
#include "metrics/Counters.h"
#include "text/ControlCharacters.h"

namespace halvetra {

// The link a context still belongs to; none for a context we are freeing,
// whose callbacks then come with no reply and have nothing left to do.
LinkCallbacks::Link* LinkCallbacks::linkOf(const redisAsyncContext* context) {
  auto* link = static_cast<Link*>(context->data);
  return link != nullptr && link->context == context ? link : nullptr;
}

std::string LinkCallbacks::text(const redisReply* reply) {
  return std::string(reply->str, static_cast<std::size_t>(reply->len));
}

void LinkCallbacks::onConnect(const redisAsyncContext* context, int status) {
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

void LinkCallbacks::onDisconnect(const redisAsyncContext* context, int /*status*/) {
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
const redisReply* LinkCallbacks::answerFor(Link* link, void* reply) {
  if (link == nullptr || reply == nullptr) return nullptr;
  auto* answer = static_cast<const redisReply*>(reply);
  if (answer->type == REDIS_REPLY_ERROR) {
    link->owner.postFailure(Fault::Refused, text(answer));
    return nullptr;
  }
  return answer;
}

void LinkCallbacks::onHandshakeReply(redisAsyncContext* context, void* reply, void* /*privdata*/) {
  Link* link = linkOf(context);
  if (answerFor(link, reply) != nullptr) link->owner.continueHandshake(*link);
}

// The subscriber's one callback: the subscription's confirmation, then
// every message on the channel.
void LinkCallbacks::onChannel(redisAsyncContext* context, void* reply, void* /*privdata*/) {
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

// The bye's PUBLISH ends here: with Redis's answer, or with none when its
// connection goes first.
void LinkCallbacks::onBye(redisAsyncContext* context, void* /*reply*/, void* /*privdata*/) {
  static_cast<Link*>(context->data)->owner.byeTaken();
}

// Every PUBLISH ends here once: with Redis's answer, or with none when its
// connection goes first. privdata is the envelope's size.
void LinkCallbacks::onPublished(redisAsyncContext* context, void* reply, void* privdata) {
  auto* link = static_cast<Link*>(context->data);
  bool published = reply != nullptr && static_cast<redisReply*>(reply)->type != REDIS_REPLY_ERROR;
  count(published ? Counter::BackplanePublished : Counter::BackplaneDropped);
  link->owner.release(static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(privdata)));
}

bool sendCommand(redisAsyncContext* context, RedisCallback* callback, void* privdata,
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
  attachToLoop(context, redisThread_.at(0).context());
  redisAsyncSetConnectCallback(context, &LinkCallbacks::onConnect);
  redisAsyncSetDisconnectCallback(context, &LinkCallbacks::onDisconnect);
}

void Backplane::continueHandshake(Link& link) {
  using Step = Link::Step;
  bool sent = true;
  if (link.step < Step::Auth && !settings_.password.empty()) {
    link.step = Step::Auth;
    if (settings_.user.empty()) {
      sent = sendCommand(link.context, &LinkCallbacks::onHandshakeReply, nullptr,
                         {"AUTH", settings_.password});
    } else {
      sent = sendCommand(link.context, &LinkCallbacks::onHandshakeReply, nullptr,
                         {"AUTH", settings_.user, settings_.password});
    }
  } else if (link.step < Step::Select && settings_.db != 0) {
    link.step = Step::Select;
    sent = sendCommand(link.context, &LinkCallbacks::onHandshakeReply, nullptr,
                       {"SELECT", std::to_string(settings_.db)});
  } else if (link.step < Step::Subscribe && link.subscribes) {
    link.step = Step::Subscribe;
    sent = sendCommand(link.context, &LinkCallbacks::onChannel, nullptr,
                       {"SUBSCRIBE", settings_.channel});
  } else {
    link.step = Step::Ready;
    linkReady();
  }
  if (!sent) postFailure(Fault::Unreachable, "the connection is closing");
}

void Backplane::linkReady() {
  if (subscriber_->step != Link::Step::Ready || publisher_->step != Link::Step::Ready) return;
  connectTimer_.cancel();
  retries_.reset();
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
  if (peerIds_) {
    ownHeard_ = std::chrono::steady_clock::now();
    helloSaid_.reset();
    presenceDropped_.store(false);
    sayHelloInLoop();
    publishSnapshotInLoop();
    scheduleHeartbeat();
  }
}

void Backplane::postFailure(Fault fault, std::string why) {
  asio::post(redisThread_.at(0).context(), [this, generation = generation_, fault, why = std::move(why)] {
    if (generation != generation_ || stopping_) return;
    failInLoop(fault, why);
  });
}

void Backplane::failInLoop(Fault fault, const std::string& reason) {
  if (stopping_) return;
  closeLinks();
  bool wasConnected = connected_.exchange(false);
  if (wasConnected) setBackplaneConnected(false);
  // Cut off from the channel, this relay can no longer tell who is there.
  if (wasConnected && remote_) {
    remote_->forgetAll();
    remotePeers_.store(0, std::memory_order_relaxed);
  }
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

  retryTimer_.expires_after(retries_.next());
  retryTimer_.async_wait([this](const std::error_code& error) {
    if (!error && !stopping_) connectInLoop();
  });
}

void Backplane::closeLinks() {
  ++generation_;
  connectTimer_.cancel();
  heartbeatTimer_.cancel();
  for (Link* link : {subscriber_.get(), publisher_.get()}) {
    link->step = Link::Step::Closed;
    if (redisAsyncContext* context = std::exchange(link->context, nullptr)) {
      // Runs what is pending with no reply: the PUBLISHes give back their bytes.
      redisAsyncFree(context);
    }
  }
}

}  // namespace halvetra
