#include "backplane/RedisAsio.h"

#include <hiredis/async.h>

#include <asio/posix/stream_descriptor.hpp>
#include <memory>
#include <system_error>

namespace halvetra {

namespace {

using Descriptor = asio::posix::stream_descriptor;

// One per attached context. It owns itself until hiredis cleans up; after
// that only the waits still pending hold it, and they complete with
// operation_aborted and find it detached.
class Attachment : public std::enable_shared_from_this<Attachment> {
 public:
  Attachment(redisAsyncContext* context, asio::io_context& loop)
      : context_(context), descriptor_(loop, context->c.fd) {}

  void keepAlive() { self_ = shared_from_this(); }

  // hiredis's hooks. Each may come again while already in effect.
  static void addRead(void* data) { of(data).want(of(data).read_, Descriptor::wait_read); }
  static void delRead(void* data) { of(data).read_.wanted = false; }
  static void addWrite(void* data) { of(data).want(of(data).write_, Descriptor::wait_write); }
  static void delWrite(void* data) { of(data).write_.wanted = false; }
  static void cleanup(void* data) { of(data).detach(); }

 private:
  // A wait that is no longer wanted is left to complete and then does
  // nothing: cancelling it would cancel the other direction's wait too.
  struct Direction {
    bool wanted = false;
    bool waiting = false;
  };

  static Attachment& of(void* data) { return *static_cast<Attachment*>(data); }

  void want(Direction& direction, Descriptor::wait_type type) {
    direction.wanted = true;
    if (!direction.waiting) wait(direction, type);
  }

  void wait(Direction& direction, Descriptor::wait_type type) {
    direction.waiting = true;
    descriptor_.async_wait(
        type, [self = shared_from_this(), &direction, type](const std::error_code& error) {
          direction.waiting = false;
          if (error || self->detached_ || !direction.wanted) return;
          // hiredis does the read or write itself, and may free the context in
          // here, which detaches us; this handler's reference keeps us alive.
          if (type == Descriptor::wait_read) {
            redisAsyncHandleRead(self->context_);
          } else {
            redisAsyncHandleWrite(self->context_);
          }
          if (!self->detached_ && direction.wanted && !direction.waiting) {
            self->wait(direction, type);
          }
        });
  }

  void detach() {
    detached_ = true;
    read_.wanted = write_.wanted = false;
    // Ends the pending waits and takes the descriptor off the reactor without
    // closing it: hiredis closes it itself, right after this.
    descriptor_.release();
    // hiredis sends nothing once it cleans up; should it ask, nobody hears.
    context_->ev = {};
    self_.reset();  // may have been the last reference: nothing after this
  }

  redisAsyncContext* context_;
  Descriptor descriptor_;
  std::shared_ptr<Attachment> self_;
  Direction read_;
  Direction write_;
  bool detached_ = false;
};

}  // namespace

bool attachToLoop(redisAsyncContext* context, asio::io_context& loop) {
  if (context->ev.data != nullptr) return false;
  auto attachment = std::make_shared<Attachment>(context, loop);
  attachment->keepAlive();
  context->ev.data = attachment.get();
  context->ev.addRead = &Attachment::addRead;
  context->ev.delRead = &Attachment::delRead;
  context->ev.addWrite = &Attachment::addWrite;
  context->ev.delWrite = &Attachment::delWrite;
  context->ev.cleanup = &Attachment::cleanup;
  return true;
}

}  // namespace halvetra
