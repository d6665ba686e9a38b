#pragma once

#include <cstdint>
#include <string>

namespace halvetra {

// Where the backplane meets the other relays: one Redis server and one
// pub/sub channel on it.
struct BackplaneSettings {
  std::string host;  // a name, or an address (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int db = 0;            // SELECTed when not 0
  std::string channel;

  friend bool operator==(const BackplaneSettings&, const BackplaneSettings&) = default;
};

}  // namespace halvetra
