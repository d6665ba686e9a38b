#include <gtest/gtest.h>

#include "http/ListenerConfig.h"

namespace halvetra {
namespace {

const ListenAddress kConfigured = HostAndPort{"0.0.0.0", 29200};

TEST(ListenerConfig, ChoosesTheEffectiveAddress) {
  struct Case {
    const char* name;
    ListenAddress configured;
    // Absent at two levels: there may be no override at all, or one that lacks its host or port.
    // Port 0 counts as given and replaces 29200.
    std::optional<ListenAddress> override;
    std::string text;
  };
  // A socket path replaces the configured address whole. A host set over a socket path finds no
  // port there to keep, so 8080 is written.
  const Case cases[] = {
      {"no override", kConfigured, std::nullopt, "http://0.0.0.0:29200"},
      {"port only", kConfigured, HostAndPort{std::nullopt, 9000}, "http://0.0.0.0:9000"},
      {"host only", kConfigured, HostAndPort{"127.0.0.1", std::nullopt}, "http://127.0.0.1:29200"},
      {"both", kConfigured, HostAndPort{"127.0.0.1", 9000}, "http://127.0.0.1:9000"},
      {"port zero", kConfigured, HostAndPort{std::nullopt, 0}, "http://0.0.0.0:0"},
      {"IPv6 without brackets", kConfigured, HostAndPort{"::1", 80}, "http://::1:80"},
      {"unix socket", kConfigured, UnixSocketPath{"/tmp/r.sock"}, "http+unix: /tmp/r.sock"},
      {"nothing configured", HostAndPort{}, HostAndPort{}, "http://127.0.0.1:8080"},
      {"host over a unix socket", UnixSocketPath{"/s"}, HostAndPort{"h", std::nullopt},
       "http://h:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(addressText(effectiveAddress(c.configured, c.override)), c.text);
  }
}

TEST(ListenerConfig, SettersKeepTheOtherPart) {
  ListenAddress address = HostAndPort{};
  setPort(address, 29200);
  setHost(address, "0.0.0.0");
  EXPECT_EQ(address, kConfigured);

  ListenAddress socket = UnixSocketPath{"/s"};
  setPort(socket, 1);
  // Setting a part on a socket path turns it into a host and port, with the other part left unset.
  EXPECT_EQ(socket, ListenAddress(HostAndPort{std::nullopt, 1}));
  socket = UnixSocketPath{"/s"};
  setHost(socket, "h");
  EXPECT_EQ(socket, ListenAddress(HostAndPort{"h", std::nullopt}));
}

}  // namespace
}  // namespace halvetra
