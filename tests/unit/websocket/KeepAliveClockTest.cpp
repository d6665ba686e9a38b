/*
 * Runs the keep-alive clock on a real io_context, with entries that record their calls in a string
 * or a counter, so that order and number can be checked together. Some tests let run() wait a few
 * milliseconds on the real timer, and it returns once nothing is left scheduled. Another moves the
 * time by hand with advance(), so delays of many seconds cost nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "websocket/KeepAliveClock.h"

namespace halvetra {
namespace {

using std::chrono::milliseconds;

// Set due before the entry's time comes: calling an empty std::function throws.
struct Probe final : KeepAliveClock::Entry {
  std::function<void()> due;
  void onKeepAliveDue() override { due(); }
};

TEST(KeepAliveClock, CallsEachEntryOnceInDueOrderWhateverTheOrderOfScheduling) {
  asio::io_context context;
  auto& clock = KeepAliveClock::of(context);
  std::string calls;
  Probe a, b, c, d;
  a.due = [&] { calls += 'a'; };
  b.due = [&] { calls += 'b'; };
  c.due = [&] { calls += 'c'; };
  d.due = [&] { calls += 'd'; };
  clock.schedule(a, milliseconds(40));
  clock.schedule(b, milliseconds(10));
  clock.schedule(c, milliseconds(25));
  clock.schedule(d, milliseconds(60));
  clock.schedule(d, milliseconds(1));  // moved to the front
  context.run();
  // By delay: d at 1 ms, b at 10, c at 25, a at 40. A single d shows that scheduling it again
  // replaced the 60 ms time.
  EXPECT_EQ(calls, "dbca");
  EXPECT_FALSE(a.scheduled());
}

TEST(KeepAliveClock, CancelledEntriesAreNotCalledAndTheRestStillAre) {
  asio::io_context context;
  auto& clock = KeepAliveClock::of(context);
  std::string calls;
  Probe first, middle, last, closedByFirst;
  first.due = [&] {
    calls += 'f';
    KeepAliveClock::cancel(closedByFirst);  // a due entry may close others
  };
  middle.due = [&] { calls += 'm'; };
  last.due = [&] { calls += 'l'; };
  closedByFirst.due = [&] { calls += 'x'; };
  clock.schedule(middle, milliseconds(5));  // the armed head, then cancelled
  clock.schedule(first, milliseconds(10));
  clock.schedule(closedByFirst, milliseconds(15));
  clock.schedule(last, milliseconds(20));
  KeepAliveClock::cancel(middle);
  KeepAliveClock::cancel(middle);  // twice is harmless
  context.run();
  // The l shows that cancelling the armed head did not strand the entries behind it.
  EXPECT_EQ(calls, "fl");
}

TEST(KeepAliveClock, AnEntryMayScheduleItselfAgainFromItsCall) {
  asio::io_context context;
  auto& clock = KeepAliveClock::of(context);
  int calls = 0;
  Probe ping;
  ping.due = [&] {
    // Calls 1 and 2 schedule another and call 3 does not, which lets run() return.
    if (++calls < 3) clock.schedule(ping, milliseconds(2));
  };
  clock.schedule(ping, milliseconds(2));
  context.run();
  EXPECT_EQ(calls, 3);
}

TEST(KeepAliveClock, AdvanceCallsWhatFallsDueWithoutWaiting) {
  asio::io_context context;
  auto& clock = KeepAliveClock::of(context);
  std::string calls;
  Probe a, b;
  a.due = [&] {
    calls += 'a';
    clock.schedule(a, std::chrono::seconds(10));  // counted from the advanced time
  };
  b.due = [&] { calls += 'b'; };
  clock.schedule(a, std::chrono::seconds(10));
  clock.schedule(b, std::chrono::seconds(15));
  clock.advance(std::chrono::seconds(9));
  EXPECT_EQ(calls, "");
  // The advances add up: 9 s and 1 s reach a's 10 s, while b waits for 15.
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(calls, "a");
  clock.advance(std::chrono::seconds(10));  // b at 15, a again at 20
  EXPECT_EQ(calls, "aba");
  // The real timer waits for a's next time, 10 s away, and calls nothing now.
  context.poll();
  EXPECT_EQ(calls, "aba");
  EXPECT_TRUE(a.scheduled());
  // Taken off while both exist: a is declared after the context, so it is destroyed first.
  KeepAliveClock::cancel(a);
}

TEST(KeepAliveClock, ALoopThatEndsForgetsItsEntries) {
  // Declared outside the block so that it outlives the context and can still be asked afterwards.
  Probe waiting;
  waiting.due = [] { FAIL() << "called after its loop ended"; };
  {
    asio::io_context context;
    // The loop never runs here, so only the context's destruction can clear the entry.
    KeepAliveClock::of(context).schedule(waiting, std::chrono::hours(1));
    EXPECT_TRUE(waiting.scheduled());
  }
  EXPECT_FALSE(waiting.scheduled());
}

}  // namespace
}  // namespace halvetra
