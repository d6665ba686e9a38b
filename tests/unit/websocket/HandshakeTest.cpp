/*
 * Checks the server's half of the WebSocket opening handshake by plain calls, with no loop or
 * socket: the accept key, the verdict on a request, and the headers of the switch response. A
 * refusal is judged by the HTTP status it carries.
 */
#include <gtest/gtest.h>

#include "websocket/Handshake.h"

namespace halvetra {
namespace {

TEST(Handshake, ComputesTheAcceptKey) {
  // RFC 6455 1.3.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Upgrade defaults to true, so only the case about a missing upgrade has to mention it.
HttpRequest request(std::vector<HttpHeader> headers, bool upgrade = true) {
  HttpRequest r;
  r.headers = std::move(headers);
  r.upgradeRequested = upgrade;
  return r;
}

TEST(Handshake, ChecksKeyAndVersion) {
  struct Case {
    const char* name;
    HttpRequest request;
    int status;  // 0: switched
  };
  HttpHeader key{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="};
  HttpHeader version{"Sec-WebSocket-Version", "13"};
  // Each refused case departs from the sample in one respect, so the status tells which check
  // refused it: 400 for the upgrade or the key, 426 for the version.
  const Case cases[] = {
      {"the sample handshake", request({key, version}), 0},
      {"names in any case",
       request({{"sec-websocket-key", "k"}, {"SEC-WEBSOCKET-VERSION", " 13 "}}), 0},
      {"any key without commas", request({{"Sec-WebSocket-Key", "not base64"}, version}), 0},
      {"empty pieces do not count", request({{"Sec-WebSocket-Key", "k,"}, version}), 0},
      {"no upgrade asked for", request({key, version}, false), 400},
      {"no key", request({version}), 400},
      {"two keys", request({key, key, version}), 400},
      {"a key with a comma", request({{"Sec-WebSocket-Key", "a,b"}, version}), 400},
      {"no version", request({key}), 426},
      {"version 8", request({key, {"Sec-WebSocket-Version", "8"}}), 426},
      {"two versions", request({key, version, version}), 426},
      {"a version list", request({key, {"Sec-WebSocket-Version", "13, 8"}}), 426},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = checkHandshake(c.request);
    if (c.status == 0) {
      EXPECT_TRUE(result.ok());
    } else {
      // Stops here on an unexpected success, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().status, c.status);
    }
  }
  auto refused = checkHandshake(request({key})).error();
  ASSERT_EQ(refused.headers.size(), 1u);
  EXPECT_EQ(refused.headers[0].value, "13");
}

TEST(Handshake, OrdersTheSwitchHeadersAfterThePolicys) {
  // The policy's own upgrade and connection headers give way to the switch's, whatever their case:
  // one of the three survives and three are added, which makes four.
  auto headers =
      switchHeaders({{"X-Extra", "1"}, {"upgrade", "h2c"}, {"Connection", "close"}}, "k");
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].name, "X-Extra");
  EXPECT_EQ(headers[1].name + ": " + headers[1].value, "Upgrade: websocket");
  EXPECT_EQ(headers[2].name + ": " + headers[2].value, "Sec-WebSocket-Accept: " + acceptKey("k"));
  EXPECT_EQ(headers[3].name + ": " + headers[3].value, "Connection: upgrade");
}

}  // namespace
}  // namespace halvetra
