#include "net/Poller.h"

#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>

#include "net/EventLoop.h"

namespace halvetra {

Poller::Poller(EventLoop& loop) : loop_(loop), set_(loop.context()), events_(kBatch) {}

// Made when first needed, not with the loop: a loop that never serves a
// socket (the backplane's) keeps no descriptor for it, and under a low
// descriptor limit the relay's own descriptors come first.
std::error_code Poller::makeSet() {
  if (set_.is_open()) return {};
  int made = ::epoll_create1(EPOLL_CLOEXEC);
  if (made < 0) return {errno, std::system_category()};
  std::error_code ec;
  set_.assign(made, ec);
  if (ec) {
    ::close(made);
    return ec;
  }
  hasSet_ = true;
  return {};
}

Poller::~Poller() = default;

std::error_code Poller::add(int fd, Watcher& watcher) {
  if (std::error_code ec = makeSet()) return ec;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &watcher;
  if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return {errno, std::system_category()};
  }
  ++registered_;
  if (!scheduled_) wait();
  return {};
}

// Closing the descriptor takes it out of the set, as nothing here copies one,
// so no epoll_ctl: what the current turn still holds for it reaches a
// watcher that is still alive and knows it has closed.
void Poller::remove(Watcher& watcher) {
  if (watcher.readAgain_) {
    watcher.readAgain_ = false;
    forget(again_, watcher);
    forget(dispatching_, watcher);
  }
  // With nothing registered the loop may run out of work and end, as a test's does.
  if (--registered_ == 0 && again_.empty()) set_.cancel();
}

void Poller::readAgain(Watcher& watcher) {
  if (watcher.readAgain_) return;
  watcher.readAgain_ = true;
  again_.push_back(&watcher);
}

void Poller::forget(std::vector<Watcher*>& list, Watcher& watcher) {
  std::replace(list.begin(), list.end(), &watcher, static_cast<Watcher*>(nullptr));
}

void Poller::wait() {
  scheduled_ = true;
  set_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const std::error_code& ec) {
    scheduled_ = false;
    if (!ec) {
      turn();
    } else if (ec != asio::error::operation_aborted) {
      next();
    } else if (registered_ > 0 || !again_.empty()) {
      wait();  // cancelled when the set emptied, and something came since
    }
  });
}

void Poller::turn() {
  int n = ::epoll_wait(set_.native_handle(), events_.data(), kBatch, 0);
  loop_.beginTurn();
  for (int i = 0; i < n; ++i) {
    const epoll_event& event = events_[static_cast<std::size_t>(i)];
    static_cast<Watcher*>(event.data.ptr)->onReady(event.events);
  }
  // Those that asked in an earlier turn; asking again now puts them in the next.
  dispatching_.swap(again_);
  for (std::size_t i = 0; i < dispatching_.size(); ++i) {
    if (Watcher* watcher = dispatching_[i]) {
      watcher->readAgain_ = false;
      watcher->onReady(EPOLLIN);
    }
  }
  dispatching_.clear();
  loop_.endTurn();
  if (n == kBatch || !again_.empty()) {
    // More is ready now: a posted turn lets the loop's other handlers go first.
    scheduled_ = true;
    asio::post(loop_.context(), [this] {
      scheduled_ = false;
      turn();
    });
    return;
  }
  next();
}

void Poller::next() {
  if (registered_ > 0 || !again_.empty()) wait();
}

}  // namespace halvetra
