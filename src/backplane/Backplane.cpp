/*
 * Sends this relay's messages to the other relays over Redis and hands in what they send. publish
 * encodes on the calling thread, takes room in a byte budget through reserve and posts to the
 * single loop thread, where publishInLoop gives the envelope to the publishing link. Whatever
 * reserve took must go back through release exactly once, on a failed send or once Redis has
 * answered. Coming in, receive drops what does not decode and this relay's own messages, then
 * calls deliver_; with peer ids on, it passes the text to receiveRecord instead. The queue's size
 * and the overflow flags are atomics because callers and the loop share them, while the links and
 * their state belong to the loop.
 */
#include "backplane/Backplane.h"

#include <asio/post.hpp>
#include <cstdint>
#include <exception>
#include <utility>
#include <variant>

#include "backplane/Envelope.h"
#include "backplane/InstanceId.h"
#include "backplane/RedisLink.h"
#include "metrics/Counters.h"
#include "text/ControlCharacters.h"

namespace halvetra {

namespace {

std::string hostAndPort(const BackplaneSettings& settings) {
  // Only an IPv6 address has a colon in it, and needs brackets to keep the port apart: ::1 with
  // port 6379 becomes [::1]:6379. The host is escaped because the result goes into log lines.
  bool ipv6 = settings.host.find(':') != std::string::npos;
  std::string host = escapeControlCharacters(settings.host);
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(settings.port);
}

}  // namespace

Backplane::Backplane(BackplaneSettings settings, Deliver deliver, LeveledLogger logger)
    : Backplane(std::move(settings), std::move(deliver), {}, false, std::move(logger)) {}

Backplane::Backplane(BackplaneSettings settings, RemotePresence presence, LeveledLogger logger)
    : Backplane(std::move(settings), {}, std::move(presence), true, std::move(logger)) {}

// Members are initialised in the order the class declares them, so where_ must read settings_, not
// the parameter, which is moved from by then. remote_ stays null without peer ids, so code that
// uses it may run only with them.
Backplane::Backplane(BackplaneSettings settings, Deliver deliver, RemotePresence presence,
                     bool peerIds, LeveledLogger logger)
    : settings_(std::move(settings)),
      deliver_(std::move(deliver)),
      presence_(std::move(presence)),
      peerIds_(peerIds),
      logger_(std::move(logger)),
      instanceId_(randomInstanceId()),
      where_(hostAndPort(settings_)),
      redisThread_(1),
      resolver_(redisThread_.at(0).context()),
      retryTimer_(redisThread_.at(0).context()),
      connectTimer_(redisThread_.at(0).context()),
      heartbeatTimer_(redisThread_.at(0).context()),
      subscriber_(new Link{*this, true}),
      publisher_(new Link{*this, false}) {
  if (peerIds_) remote_ = std::make_unique<RemoteRelays>(presence_, logger_, settings_.channel);
}

Backplane::~Backplane() { stop(); }

void Backplane::start() {
  if (started_) return;
  started_ = true;
  asio::post(redisThread_.at(0).context(), [this] { connectInLoop(); });
}

void Backplane::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (peerIds_) {
    // The bye goes ahead of the closing below, which takes away the connection it needs.
    asio::post(redisThread_.at(0).context(), [this] { sayByeInLoop(); });
    std::unique_lock lock(byeMutex_);
    // byeTaken_ is set under the same mutex, so a bye taken before this wait begins is still seen.
    byeDone_.wait_for(lock, kByeLimit, [this] { return byeTaken_; });
  }
  asio::post(redisThread_.at(0).context(), [this] {
    stopping_ = true;
    resolver_.cancel();
    retryTimer_.cancel();
    closeLinks();
    // sayByeInLoop may have cleared the flag already; the exchange reports the change only once.
    if (connected_.exchange(false)) setBackplaneConnected(false);
  });
  redisThread_.stop();
}

bool Backplane::reserve(std::size_t size) {
  std::size_t queued = queuedBytes_.load(std::memory_order_relaxed);
  // When another thread changes the total first, the exchange reloads queued and the full test
  // runs again on the new value. With one byte free, a 1 MiB envelope is still taken; the next one
  // is refused.
  do {
    // Short of full, any envelope is taken: the largest message a peer may
    // send gets through whatever else waits.
    if (queued >= kMaxQueuedBytes) {
      count(Counter::BackplaneDropped);
      // The exchange lets a single thread log, however many find the queue full together; release
      // rearms it.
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
    // Remembered for release, which sends a fresh snapshot when the overflow ends.
    if (presence) presenceDropped_.store(true);
    return;
  }
  // One queue per loop, run in order: one thread's messages keep theirs.
  asio::post(redisThread_.at(0).context(),
             [this, envelope = std::move(envelope)] { publishInLoop(envelope); });
}

void Backplane::publish(std::string_view room, std::string_view payload) {
  if (!connected() || !isValidRoom(room)) {
    count(Counter::BackplaneDropped);
    return;
  }
  queue(encodeEnvelope(instanceId_, room, payload), false);
}

void Backplane::release(std::size_t bytes) {
  // fetch_sub returns the total from before, so bytes comes off again to give what is left.
  std::size_t left = queuedBytes_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
  // Half the cap free again ends the episode: room for a burst, not a line per message.
  if (left <= kMaxQueuedBytes / 2 && overflowing_.load(std::memory_order_relaxed) &&
      overflowing_.exchange(false)) {
    log(logger_, LogLevel::Notice, "Backplane: Redis at " + where_ + " keeps up again");
    // Posted: this runs inside hiredis, or inside a publish.
    if (presenceDropped_.exchange(false)) {
      // A changed generation means the links were closed or reopened since, and connecting sends a
      // snapshot of its own.
      asio::post(redisThread_.at(0).context(), [this, generation = generation_] {
        if (generation == generation_ && !stopping_ && connected()) publishSnapshotInLoop();
      });
    }
  }
}

// The envelope's size must have been reserved before. It travels as the callback's data pointer,
// so nothing is allocated per message; if the command is not sent, no callback will come and the
// size is released here.
void Backplane::publishInLoop(const std::string& envelope) {
  std::size_t size = envelope.size();
  bool sent = !stopping_ && publisher_->step == Link::Step::Ready &&
              sendCommand(publisher_->context, &LinkCallbacks::onPublished,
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
  // The other relay's setting is the opposite of this one's, hence the reversed on and off.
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
  if (!decoded.ok()) {
    // A well-known version that is merely the other kind's points to a mismatched setting, and
    // gets its own warning.
    if (decoded.error() == EnvelopeRejection::WrongVersion && hasVersion(text, kRecordVersion)) {
      otherKindHeard();
    } else {
      rejected(decoded.error());
    }
    return;
  }
  const Envelope& envelope = *decoded;
  if (envelope.instanceId == instanceId_) return;  // our own, back from Redis
  // An exception must not unwind through hiredis, which is C.
  try {
    // If deliver_ throws, count is not reached, so the message is logged but counted neither way.
    count(deliver_(envelope.room, envelope.payload) ? Counter::BackplaneReceived
                                                    : Counter::BackplaneRejected);
  } catch (const std::exception& e) {
    log(logger_, LogLevel::Error, std::string("Backplane delivery failed: ") + e.what());
  }
}

}  // namespace halvetra
