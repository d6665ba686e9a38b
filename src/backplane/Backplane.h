#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backplane/BackplaneSettings.h"
#include "backplane/Envelope.h"
#include "backplane/RemoteRelays.h"
#include "log/LeveledLogger.h"
#include "net/EventLoop.h"
#include "net/RetryBackoff.h"

namespace halvetra {

// Joins this relay to others through a Redis pub/sub channel: what this relay
// publishes, every other relay on the channel delivers, and the other way
// round. It runs on an event loop and thread of its own, with two connections
// to Redis: one subscribed to the channel, one that publishes.
//
// Redis is never needed to serve. While it cannot be reached (absent at the
// start, gone mid-run, refusing the password) the backplane retries, waiting
// kFirstRetryDelay and doubling up to kMaxRetryDelay, and drops what is
// published meanwhile; while it does not keep up, what comes once
// kMaxQueuedBytes wait is dropped. Each such episode is one log line, and its
// end one more. Nothing here blocks the caller or the loop.
//
// With peer ids on, the relays speak halvetra/2 records (Envelope.h) and
// keep track of each other's peers:
// - Once connected, a relay says hello, which every other relay answers with
//   its snapshot, and sends its own; so a relay learns the others' peers one
//   Redis round trip after it connects.
// - Every kHeartbeatPeriod it publishes a heartbeat. Another relay not heard
//   from for RemoteRelays::kSilenceLimit is gone, with all its peers: within
//   six seconds of a relay's death, the others know.
// - Its own heartbeat, not back within the same limit, means Redis is lost as
//   surely as a broken connection does: then every other relay is gone here,
//   and the backplane connects again. Once it is back, hello and snapshots
//   bring back who is still there.
// - It says bye when it stops, and waits up to kByeLimit for Redis to take it.
// - A presence record dropped while Redis does not keep up is made good with
//   a fresh snapshot once it does again.
class Backplane {
 public:
  // Called on the backplane's thread for each message another relay
  // published: its room and its text. Never for this relay's own. False
  // when the text is not a message the relay forwards: counted as rejected.
  using Deliver = std::function<bool(std::string_view room, std::string_view payload)>;

  // When the queue is full, counted in envelope bytes from publish() until
  // Redis answers. Short of it any envelope is taken, so the queue holds at
  // most this and one envelope more: a Redis that stops reading costs no
  // more, and one message as large as a peer may send always fits.
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
  static constexpr std::chrono::milliseconds kFirstRetryDelay{500};
  static constexpr std::chrono::milliseconds kMaxRetryDelay{30'000};
  // From the start of a connection attempt until both connections are ready
  // (connected, authenticated, subscribed).
  static constexpr std::chrono::milliseconds kConnectLimit{5'000};

  static constexpr std::chrono::milliseconds kHeartbeatPeriod{1'000};
  static constexpr std::chrono::milliseconds kByeLimit{1'000};

  // halvetra/1: messages only, each handed to deliver.
  Backplane(BackplaneSettings settings, Deliver deliver, LeveledLogger logger);
  // halvetra/2, for peer ids: presence and messages, handed to presence.
  Backplane(BackplaneSettings settings, RemotePresence presence, LeveledLogger logger);
  // Stops, if stop() was not called.
  ~Backplane();

  Backplane(const Backplane&) = delete;
  Backplane& operator=(const Backplane&) = delete;

  // Starts connecting in the background and returns at once. Once.
  void start();
  // Closes the connections and ends the backplane's thread, dropping what was
  // not yet published. With peer ids, says bye first, and waits up to
  // kByeLimit for Redis to take it. Once; not on the backplane's thread (not
  // from deliver or presence).
  void stop();

  // Queues a message for the other relays. Any thread, never blocks; the
  // messages of one calling thread are published in the order of the calls.
  // Dropped (and counted) while disconnected, while the queue is full, and
  // when room is not one an envelope carries.
  void publish(std::string_view room, std::string_view payload);

  // The same for the records of peer ids, as the relay's peers come and go
  // and send. Any thread, in order per thread as publish is. A peer's
  // joined must come before its messages, and its left after them.
  void publishJoined(std::string_view room, std::string_view id,
                     std::optional<std::string_view> user);
  void publishLeft(std::string_view room, std::string_view id);
  void publishMessage(std::string_view room, std::string_view from,
                      std::optional<std::string_view> to, std::string_view payload);

  // Whether both connections are up and ready. Any thread.
  bool connected() const { return connected_.load(std::memory_order_relaxed); }
  // The envelope bytes accepted by publish() that Redis has not answered yet. Any thread.
  std::size_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
  // This relay's id on the channel.
  const std::string& instanceId() const { return instanceId_; }
  // With peer ids: the peers of the other relays, as far as this one knows. Any thread.
  std::size_t remotePeers() const { return remotePeers_.load(std::memory_order_relaxed); }

 private:
  struct Link;  // one connection to Redis, with where its handshake is (RedisLink.h)
  friend struct LinkCallbacks;

  // What kept the backplane from Redis, for the one log line of an episode.
  enum class Fault {
    Unreachable,  // no connection, or it broke or timed out
    Refused,      // Redis answered the handshake with an error (password, ACL)
  };

  Backplane(BackplaneSettings settings, Deliver deliver, RemotePresence presence, bool peerIds,
            LeveledLogger logger);

  // Everything below runs on the backplane's loop, but for reserve and queue.
  void connectInLoop();
  void openLinks();
  void openLink(Link& link);
  void continueHandshake(Link& link);
  void linkReady();
  void failInLoop(Fault fault, const std::string& reason);
  void closeLinks();
  // Takes size bytes from the queue's room; false, counted and perhaps
  // logged, when it is full. Any thread.
  bool reserve(std::size_t size);
  // Queues envelope for the loop; presence says a record whose loss needs a fresh snapshot.
  void queue(std::string envelope, bool presence);
  // Queues record as this relay's, unless it is not one to carry. Any thread.
  void publishRecord(ChannelRecord record, bool presence);
  void publishInLoop(const std::string& envelope);
  // hello, heartbeat, a snapshot: published from the loop, in the queue's order.
  bool publishOwnInLoop(const std::string& envelope);
  void sayHelloInLoop();
  void publishSnapshotInLoop();
  void heartbeatInLoop();
  void scheduleHeartbeat();
  void sayByeInLoop();
  void byeTaken();
  void receive(std::string_view text);
  void receiveRecord(std::string_view text);
  void rejected(EnvelopeRejection rejection);
  // Logs, once, that a relay of the other kind (peer ids on or off) publishes here.
  void otherKindHeard();
  void release(std::size_t bytes);
  // Defers failInLoop out of a hiredis callback, which must not free its own context.
  void postFailure(Fault fault, std::string why);

  const BackplaneSettings settings_;
  const Deliver deliver_;          // halvetra/1
  const RemotePresence presence_;  // halvetra/2
  const bool peerIds_;
  const LeveledLogger logger_;
  const std::string instanceId_;
  const std::string where_;  // HOST:PORT, for the log

  // The backplane's own thread, one loop apart from the relay's, for Redis
  // and its timers. Declared before what lives on it, so it is destroyed after them.
  EventLoopPool redisThread_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer retryTimer_;
  asio::steady_timer connectTimer_;
  asio::steady_timer heartbeatTimer_;
  std::unique_ptr<Link> subscriber_;
  std::unique_ptr<Link> publisher_;

  // Loop thread only.
  // Moves on whenever the links are opened or closed: what was posted or
  // timed for the links before finds it changed and does nothing.
  std::uint64_t generation_ = 0;
  std::vector<std::string> addresses_;
  std::size_t addressIndex_ = 0;
  RetryBackoff retries_{kFirstRetryDelay, kMaxRetryDelay};
  bool everConnected_ = false;
  std::optional<Fault> faultLogged_;  // in the current episode
  bool rejectionLogged_ = false;      // since the last connect
  bool stopping_ = false;
  std::unique_ptr<RemoteRelays> remote_;            // with peer ids
  std::chrono::steady_clock::time_point ownHeard_;  // our last record back from Redis
  std::optional<std::chrono::steady_clock::time_point> helloSaid_;
  std::uint64_t snapshotSerial_ = 0;
  bool otherKindLogged_ = false;

  std::mutex byeMutex_;
  std::condition_variable byeDone_;
  bool byeTaken_ = false;  // under byeMutex_

  std::atomic<bool> connected_{false};
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<bool> overflowing_{false};      // since a message found the queue full
  std::atomic<bool> presenceDropped_{false};  // in this episode of overflow
  std::atomic<std::size_t> remotePeers_{0};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace halvetra
