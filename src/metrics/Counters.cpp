#include "metrics/Counters.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace halvetra {

namespace {

// A line of its own, so two loops counting never contend for one.
struct alignas(64) Block {
  std::array<std::atomic<std::uint64_t>, kCounterCount> values{};
};

// Made on first use and never destroyed: a thread may count, or end, while
// the process is exiting.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Block>> blocks;  // every block ever made
  std::vector<Block*> free;                    // blocks whose thread has ended
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

Block* takeBlock() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.free.empty()) {
    Block* block = r.free.back();
    r.free.pop_back();
    return block;
  }
  r.blocks.push_back(std::make_unique<Block>());
  return r.blocks.back().get();
}

// The calling thread's block, taken at its first count and given back when it ends.
struct ThreadBlock {
  Block* block = takeBlock();
  ~ThreadBlock() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.free.push_back(block);
  }
};

std::atomic<bool> dnssdRegisteredNow{false};
std::atomic<bool> backplaneConnectedNow{false};

}  // namespace

void count(Counter counter, std::uint64_t amount) {
  thread_local ThreadBlock own;
  auto& value = own.block->values[static_cast<std::size_t>(counter)];
  value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

CounterTotals counterTotals() {
  CounterTotals totals{};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& block : r.blocks) {
    for (std::size_t i = 0; i < kCounterCount; ++i) {
      totals[i] += block->values[i].load(std::memory_order_relaxed);
    }
  }
  return totals;
}

std::size_t counterBlocks() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.blocks.size();
}

void setDnssdRegistered(bool registered) {
  dnssdRegisteredNow.store(registered, std::memory_order_relaxed);
}

bool dnssdRegistered() { return dnssdRegisteredNow.load(std::memory_order_relaxed); }

void setBackplaneConnected(bool connected) {
  backplaneConnectedNow.store(connected, std::memory_order_relaxed);
}

bool backplaneConnected() { return backplaneConnectedNow.load(std::memory_order_relaxed); }

}  // namespace halvetra
