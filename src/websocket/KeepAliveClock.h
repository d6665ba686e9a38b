#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace halvetra {

// One timer per event loop for the keep-alive of all its connections. A timer
// of its own would cost each connection about 240 bytes (the timer, its
// pending wait, its slot in the timer heap) for something that fires every
// few seconds; here it costs an entry of four words.
//
// Entries wait in due order in an intrusive list. Every connection of a loop
// uses the same interval, so scheduling appends at the tail. Loop thread only.
class KeepAliveClock : public asio::io_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  // Something that wants to be called back once its time is due.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    bool scheduled() const { return clock_ != nullptr; }

   protected:
    ~Entry() = default;  // the owner cancels before it goes away

   private:
    friend class KeepAliveClock;
    // Called once per schedule, no longer scheduled; may schedule again.
    virtual void onKeepAliveDue() = 0;

    KeepAliveClock* clock_ = nullptr;
    Entry* previous_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point due_{};
  };

  static asio::io_context::id id;

  explicit KeepAliveClock(asio::io_context& context);

  // The clock of the loop that runs context, made on first use.
  static KeepAliveClock& of(asio::io_context& context) {
    return asio::use_service<KeepAliveClock>(context);
  }

  // Calls entry back after the given time; an entry already waiting is moved.
  void schedule(Entry& entry, Clock::duration after);
  // The entry is not called back; nothing happens if it was not scheduled.
  static void cancel(Entry& entry);

  // Moves this clock's time on by `by` at once and calls back every entry
  // that falls due, as if that much time had passed: a test steps through
  // intervals without waiting them out. The loop's other timers keep real time.
  void advance(Clock::duration by);

 private:
  void shutdown() override;
  void link(Entry& entry);
  void unlink(Entry& entry);
  void arm();
  void fire();
  Clock::time_point now() const { return Clock::now() + skew_; }

  asio::steady_timer timer_;
  Clock::duration skew_{};  // how far advance has moved this clock ahead of the real one
  std::optional<Clock::time_point> armedFor_;  // set while a wait is pending; this clock's time
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

}  // namespace halvetra
