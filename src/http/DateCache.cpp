#include "http/DateCache.h"

#include <chrono>

#include "http/ResponseWriter.h"

namespace halvetra {

asio::io_context::id DateCache::id;

DateCache::DateCache(asio::io_context& context) : service(context), timer_(context) { renew(); }

void DateCache::shutdown() { timer_.cancel(); }

void DateCache::renew() {
  using namespace std::chrono;
  auto now = system_clock::now();
  text_ = httpDate(system_clock::to_time_t(now));
  // One millisecond past the next whole second, so the new second has begun.
  timer_.expires_at(time_point_cast<seconds>(now) + seconds(1) + milliseconds(1));
  timer_.async_wait([this](const asio::error_code& ec) {
    if (!ec) renew();
  });
}

}  // namespace halvetra
