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

  // The bye's PUBLISH ends here: with Redis's answer, or with none when its
  // connection goes first.
  static void onBye(redisAsyncContext* context, void* /*reply*/, void* /*privdata*/) {
    static_cast<Link*>(context->data)->owner.byeTaken();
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
    : Backplane(std::move(settings), std::move(deliver), {}, false, std::move(logger)) {}

Backplane::Backplane(BackplaneSettings settings, RemotePresence presence, LeveledLogger logger)
    : Backplane(std::move(settings), {}, std::move(presence), true, std::move(logger)) {}

Backplane::Backplane(BackplaneSettings settings, Deliver deliver, RemotePresence presence,
                     bool peerIds, LeveledLogger logger)
    : settings_(std::move(settings)),
      deliver_(std::move(deliver)),
      presence_(std::move(presence)),
      peerIds_(peerIds),
      logger_(std::move(logger)),
      instanceId_(randomInstanceId()),
      where_(hostAndPort(settings_)),
      loop_(1),
      resolver_(loop_.at(0).context()),
      retryTimer_(loop_.at(0).context()),
      connectTimer_(loop_.at(0).context()),
      heartbeatTimer_(loop_.at(0).context()),
      subscriber_(new Link{*this, true}),
      publisher_(new Link{*this, false}) {
  if (peerIds_) remote_ = std::make_unique<RemoteRelays>(presence_, logger_, settings_.channel);
}

Backplane::~Backplane() { stop(); }

void Backplane::start() {
  if (started_) return;
  started_ = true;
  asio::post(loop_.at(0).context(), [this] { connectInLoop(); });
}

void Backplane::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (peerIds_) {
    asio::post(loop_.at(0).context(), [this] { sayByeInLoop(); });
    std::unique_lock lock(byeMutex_);
    byeDone_.wait_for(lock, kByeLimit, [this] { return byeTaken_; });
  }
  asio::post(loop_.at(0).context(), [this] {
    stopping_ = true;
    resolver_.cancel();
    retryTimer_.cancel();
    closeLinks();
    if (connected_.exchange(false)) setBackplaneConnected(false);
  });
  loop_.stop();
}

void Backplane::sayByeInLoop() {
  // From here on nothing more goes out, and what comes in is not taken.
  stopping_ = true;
  bool sent = false;
  if (connected_.exchange(false)) {
    setBackplaneConnected(false);
    ChannelRecord bye;
    bye.kind = ChannelRecordKind::Bye;
    bye.instanceId = instanceId_;
    sent = command(publisher_->context, &LinkCallbacks::onBye, nullptr,
                   {"PUBLISH", settings_.channel, encodeChannelRecord(bye)});
  }
  if (!sent) byeTaken();
}

void Backplane::byeTaken() {
  std::lock_guard lock(byeMutex_);
  byeTaken_ = true;
  byeDone_.notify_all();
}

bool Backplane::reserve(std::size_t size) {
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
      return false;
    }
  } while (!queuedBytes_.compare_exchange_weak(queued, queued + size, std::memory_order_relaxed));
  return true;
}

void Backplane::queue(std::string envelope, bool presence) {
  if (!reserve(envelope.size())) {
    if (presence) presenceDropped_.store(true);
    return;
  }
  // One queue per loop, run in order: one thread's messages keep theirs.
  asio::post(loop_.at(0).context(),
             [this, envelope = std::move(envelope)] { publishInLoop(envelope); });
}

void Backplane::publish(std::string_view room, std::string_view payload) {
  if (!connected() || !isValidRoom(room)) {
    count(Counter::BackplaneDropped);
    return;
  }
  queue(encodeEnvelope(instanceId_, room, payload), false);
}

void Backplane::publishRecord(ChannelRecord record, bool presence) {
  // While disconnected, the snapshot sent on connecting tells it all.
  if (!connected() || !isValidRecord(record)) {
    count(Counter::BackplaneDropped);
    return;
  }
  record.instanceId = instanceId_;
  queue(encodeChannelRecord(record), presence);
}

void Backplane::publishJoined(std::string_view room, std::string_view id,
                              std::optional<std::string_view> user) {
  publishRecord({.kind = ChannelRecordKind::Joined, .room = room, .id = id, .user = user}, true);
}

void Backplane::publishLeft(std::string_view room, std::string_view id) {
  publishRecord({.kind = ChannelRecordKind::Left, .room = room, .id = id}, true);
}

void Backplane::publishMessage(std::string_view room, std::string_view from,
                               std::optional<std::string_view> to, std::string_view payload) {
  publishRecord(
      {.kind = ChannelRecordKind::Message, .room = room, .id = from, .to = to, .payload = payload},
      false);
}

void Backplane::release(std::size_t bytes) {
  std::size_t left = queuedBytes_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  // Half the cap free again ends the episode: room for a burst, not a line per message.
  if (left <= kMaxQueuedBytes / 2 && overflowing_.load(std::memory_order_relaxed) &&
      overflowing_.exchange(false)) {
    log(logger_, LogLevel::Notice, "Backplane: Redis at " + where_ + " keeps up again");
    // Posted: this runs inside hiredis, or inside a publish.
    if (presenceDropped_.exchange(false)) {
      asio::post(loop_.at(0).context(), [this, generation = generation_] {
        if (generation == generation_ && !stopping_ && connected()) publishSnapshotInLoop();
      });
    }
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

bool Backplane::publishOwnInLoop(const std::string& envelope) {
  if (!reserve(envelope.size())) return false;
  publishInLoop(envelope);
  return true;
}

void Backplane::sayHelloInLoop() {
  ChannelRecord hello;
  hello.kind = ChannelRecordKind::Hello;
  hello.instanceId = instanceId_;
  if (publishOwnInLoop(encodeChannelRecord(hello))) helloSaid_ = std::chrono::steady_clock::now();
}

void Backplane::publishSnapshotInLoop() {
  std::vector<KnownPeer> peers = presence_.localPeers();
  std::vector<ChannelPeer> views;
  views.reserve(peers.size());
  for (const KnownPeer& peer : peers) {
    ChannelPeer view{peer.room, peer.id, peer.user};
    if (isValidPeer(view)) views.push_back(view);  // as publishJoined takes them
  }
  // Published one after the other in this one turn of the loop, so nothing
  // comes between the chunks.
  for (const std::string& chunk : encodeSnapshot(instanceId_, ++snapshotSerial_, views)) {
    if (!publishOwnInLoop(chunk)) {
      presenceDropped_.store(true);
      return;
    }
  }
}

void Backplane::scheduleHeartbeat() {
  heartbeatTimer_.expires_after(kHeartbeatPeriod);
  heartbeatTimer_.async_wait([this, generation = generation_](const std::error_code& error) {
    if (!error && generation == generation_ && !stopping_) heartbeatInLoop();
  });
}

void Backplane::heartbeatInLoop() {
  auto now = std::chrono::steady_clock::now();
  if (now - ownHeard_ > RemoteRelays::kSilenceLimit) {
    failInLoop(Fault::Unreachable, "our own heartbeat did not come back within " +
                                       std::to_string(RemoteRelays::kSilenceLimit.count() / 1000) +
                                       " s");
    return;
  }
  remote_->expire(now);
  remotePeers_.store(remote_->peerCount(), std::memory_order_relaxed);
  ChannelRecord heartbeat;
  heartbeat.kind = ChannelRecordKind::Heartbeat;
  heartbeat.instanceId = instanceId_;
  publishOwnInLoop(encodeChannelRecord(heartbeat));
  scheduleHeartbeat();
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

void Backplane::publishInLoop(const std::string& envelope) {
  std::size_t size = envelope.size();
  bool sent = !stopping_ && publisher_->step == Link::Step::Ready &&
              command(publisher_->context, &LinkCallbacks::onPublished,
                      reinterpret_cast<void*>(static_cast<std::uintptr_t>(size)),
                      {"PUBLISH", settings_.channel, envelope});
  if (!sent) {
    count(Counter::BackplaneDropped);
    release(size);
  }
}

void Backplane::rejected(EnvelopeRejection rejection) {
  count(Counter::BackplaneRejected);
  if (rejectionLogged_) return;
  rejectionLogged_ = true;
  log(logger_, LogLevel::Warning,
      "Backplane ignores what is not a relay's message on channel " +
          escapeControlCharacters(settings_.channel) + " (the first was " +
          std::string(rejectionText(rejection)) + "); each one is counted as rejected");
}

void Backplane::otherKindHeard() {
  count(Counter::BackplaneRejected);
  if (otherKindLogged_) return;
  otherKindLogged_ = true;
  log(logger_, LogLevel::Warning,
      std::string("Backplane: a relay with peer ids ") + (peerIds_ ? "off" : "on") +
          " publishes on channel " + escapeControlCharacters(settings_.channel) +
          "; relays on one channel must all have peer ids on, or all off, and this one "
          "ignores what that relay sends");
}

void Backplane::receive(std::string_view text) {
  if (stopping_) return;
  if (peerIds_) {
    receiveRecord(text);
    return;
  }
  auto decoded = decodeEnvelope(text);
  if (auto* rejection = std::get_if<EnvelopeRejection>(&decoded)) {
    if (*rejection == EnvelopeRejection::WrongVersion && hasVersion(text, kRecordVersion)) {
      otherKindHeard();
    } else {
      rejected(*rejection);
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

void Backplane::receiveRecord(std::string_view text) {
  auto decoded = decodeChannelRecord(text);
  if (auto* rejection = std::get_if<EnvelopeRejection>(&decoded)) {
    if (*rejection == EnvelopeRejection::WrongVersion && hasVersion(text, kEnvelopeVersion)) {
      otherKindHeard();
    } else {
      rejected(*rejection);
    }
    return;
  }
  const ChannelRecord& record = std::get<ChannelRecord>(decoded);
  auto now = std::chrono::steady_clock::now();
  if (record.instanceId == instanceId_) {  // our own, back from Redis: the channel works
    ownHeard_ = now;
    return;
  }
  // An exception must not unwind through hiredis, which is C.
  try {
    RemoteRelays::Outcome outcome = remote_->receive(record, now);
    remotePeers_.store(remote_->peerCount(), std::memory_order_relaxed);
    count(outcome.accepted ? Counter::BackplaneReceived : Counter::BackplaneRejected);
    if (outcome.answer == RemoteRelays::Answer::Snapshot) {
      publishSnapshotInLoop();
    } else if (outcome.answer == RemoteRelays::Answer::Hello &&
               (!helloSaid_ || now - *helloSaid_ >= RemoteRelays::kSilenceLimit)) {
      // Not more often than that: at the start, the answers to our first
      // hello come behind what the others were saying already.
      sayHelloInLoop();
    }
  } catch (const std::exception& e) {
    log(logger_, LogLevel::Error, std::string("Backplane delivery failed: ") + e.what());
  }
}

}  // namespace halvetra
