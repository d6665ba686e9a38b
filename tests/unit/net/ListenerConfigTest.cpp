/*
 * Checks, case by case, how an optional override changes the configured listen address. Between
 * two host-and-port addresses, each part is replaced on its own and an unset part keeps the
 * configured value; a Unix socket path replaces the whole address.
 */
#include <gtest/gtest.h>

#include "net/ListenerConfig.h"

namespace halvetra {
namespace {

const ListenAddress kConfigured = HostAndPort{"0.0.0.0", 29200};

TEST(ListenerConfig, ChoosesTheEffectiveAddress) {
  struct Case {
    const char* name;
    ListenAddress configured;
    std::optional<ListenAddress> override;
    ListenAddress effective;
  };
  // Port 0 is a set value, so it replaces 29200. A host given over a Unix socket has no port to
  // inherit, so its port stays unset.
  const Case cases[] = {
      {"no override", kConfigured, std::nullopt, kConfigured},
      {"port only", kConfigured, HostAndPort{std::nullopt, 9000}, HostAndPort{"0.0.0.0", 9000}},
      {"host only", kConfigured, HostAndPort{"127.0.0.1", std::nullopt},
       HostAndPort{"127.0.0.1", 29200}},
      {"both", kConfigured, HostAndPort{"127.0.0.1", 9000}, HostAndPort{"127.0.0.1", 9000}},
      {"port zero", kConfigured, HostAndPort{std::nullopt, 0}, HostAndPort{"0.0.0.0", 0}},
      {"unix socket", kConfigured, UnixSocketPath{"/tmp/r.sock"}, UnixSocketPath{"/tmp/r.sock"}},
      {"nothing configured", HostAndPort{}, HostAndPort{}, HostAndPort{}},
      {"host over a unix socket", UnixSocketPath{"/s"}, HostAndPort{"h", std::nullopt},
       HostAndPort{"h", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effectiveAddress(c.configured, c.override), c.effective);
  }
}

}  // namespace
}  // namespace halvetra
