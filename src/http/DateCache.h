#pragma once

#include <asio/io_context.hpp>
#include <asio/system_timer.hpp>
#include <string>

namespace halvetra {

// The Date header's text for one event loop, renewed each second, so that a
// response costs no clock read or formatting. An io_context service: made when
// first asked for (an HttpServer asks at its start) and gone with the loop.
// Loop thread only, once made.
class DateCache : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit DateCache(asio::io_context& context);

  // The text for the loop that runs context.
  static const std::string& now(asio::io_context& context) {
    return asio::use_service<DateCache>(context).text_;
  }

 private:
  void shutdown() override;
  void renew();

  asio::system_timer timer_;
  std::string text_;
};

}  // namespace halvetra
