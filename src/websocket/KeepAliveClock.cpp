#include "websocket/KeepAliveClock.h"

namespace halvetra {

asio::io_context::id KeepAliveClock::id;

KeepAliveClock::KeepAliveClock(asio::io_context& context) : service(context), timer_(context) {}

void KeepAliveClock::schedule(Entry& entry, Clock::duration after) {
  cancel(entry);
  entry.due_ = now() + after;
  link(entry);
  if (head_ == &entry && (!armedFor_ || entry.due_ < *armedFor_)) arm();
}

void KeepAliveClock::cancel(Entry& entry) {
  if (entry.clock_ != nullptr) entry.clock_->unlink(entry);
}

// The wait pending, if any, was set for the old time; fire arms a new one,
// which replaces it.
void KeepAliveClock::advance(Clock::duration by) {
  skew_ += by;
  armedFor_.reset();
  fire();
}

// The loop is going away: entries left are simply forgotten.
void KeepAliveClock::shutdown() {
  while (head_ != nullptr) unlink(*head_);
}

// From the tail, where an entry of the common interval belongs.
void KeepAliveClock::link(Entry& entry) {
  Entry* before = tail_;
  while (before != nullptr && entry.due_ < before->due_) before = before->previous_;
  entry.clock_ = this;
  entry.previous_ = before;
  entry.next_ = before != nullptr ? before->next_ : head_;
  (entry.next_ != nullptr ? entry.next_->previous_ : tail_) = &entry;
  (before != nullptr ? before->next_ : head_) = &entry;
}

void KeepAliveClock::unlink(Entry& entry) {
  (entry.previous_ != nullptr ? entry.previous_->next_ : head_) = entry.next_;
  (entry.next_ != nullptr ? entry.next_->previous_ : tail_) = entry.previous_;
  entry.clock_ = nullptr;
  entry.previous_ = entry.next_ = nullptr;
}

// A wait cancelled by a new one ends with an error and does nothing.
void KeepAliveClock::arm() {
  armedFor_ = head_->due_;
  timer_.expires_at(head_->due_ - skew_);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    armedFor_.reset();
    fire();
  });
}

// An entry is unlinked before its call, so the call may close other
// connections or schedule its own again.
void KeepAliveClock::fire() {
  const Clock::time_point time = now();
  while (head_ != nullptr && head_->due_ <= time) {
    Entry& entry = *head_;
    unlink(entry);
    entry.onKeepAliveDue();
  }
  if (head_ != nullptr && !armedFor_) arm();
}

}  // namespace halvetra
