/*
 * Pins the exact bytes of HTTP responses and the errors behind them. The date is passed in as
 * text, so whole responses compare equal whatever the clock says. An error goes through
 * errorResponse into a JSON body, then through serializeResponse, whose two flags choose
 * keep-alive and leave out the body for HEAD.
 */
#include <gtest/gtest.h>

#include "http/ResponseWriter.h"

namespace halvetra {
namespace {

constexpr const char* kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(ResponseWriter, FormatsTheDateHeader) {
  EXPECT_EQ(httpDate(784111777), kDate);
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // A leap day in a century year: 2000 divides by 400, so February has 29 days.
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(ResponseWriter, WritesTheNotFoundResponse) {
  std::string head =
      "HTTP/1.1 404 Not Found\r\n"
      "content-length: 35\r\n"
      "content-type: application/json; charset=utf-8\r\n";
  std::string body = R"({"error":true,"reason":"Not Found"})";
  HttpResponse response = errorResponse(notFoundError());
  EXPECT_EQ(serializeResponse(response, true, false, kDate),
            head + "connection: keep-alive\r\ndate: " + kDate + "\r\n\r\n" + body);
  // Only the keep-alive flag differs from the call above, and only the connection line may change.
  EXPECT_EQ(serializeResponse(response, false, false, kDate),
            head + "connection: close\r\ndate: " + kDate + "\r\n\r\n" + body);
  // HEAD: the same headers, content-length included, and no body.
  EXPECT_EQ(serializeResponse(response, true, true, kDate),
            head + "connection: keep-alive\r\ndate: " + kDate + "\r\n\r\n");
}

TEST(ResponseWriter, LeavesOutTheBodyOf204) {
  HttpResponse response{204, {}, "ignored"};
  // The HEAD flag is false, so it is the status 204 alone that keeps "ignored" out.
  EXPECT_EQ(serializeResponse(response, true, false, kDate),
            std::string("HTTP/1.1 204 No Content\r\ncontent-length: 7\r\n"
                        "connection: keep-alive\r\ndate: ") +
                kDate + "\r\n\r\n");
}

TEST(ResponseWriter, WritesTheSwitchInHeaderOrder) {
  EXPECT_EQ(
      serializeSwitchingProtocols({{"Upgrade", "websocket"}, {"Connection", "upgrade"}}, kDate),
      std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                  "Connection: upgrade\r\ndate: ") +
          kDate + "\r\n\r\n");
}

TEST(ResponseWriter, EscapesTheReasonInTheErrorBody) {
  EXPECT_EQ(errorBody("Payload Too Large"), R"({"error":true,"reason":"Payload Too Large"})");
  EXPECT_EQ(errorBody("a\"b\\c\nd\x01"), R"({"error":true,"reason":"a\"b\\c\nd\u0001"})");
}

TEST(StatusError, ReportsNotFoundQuietlyAndTheRestAsErrors) {
  EXPECT_EQ(notFoundError().text(), "StatusError.404: Not Found");
  // Debug lies below the logger's usual Info threshold, so a 404 leaves no log line by default.
  EXPECT_EQ(notFoundError().toError().leveledHelp->level, LogLevel::Debug);
  Error tooLarge = payloadTooLargeError().toError();
  EXPECT_EQ(tooLarge.leveledHelp->level, LogLevel::Error);
  EXPECT_EQ(tooLarge.leveledHelp->shortHelp, "StatusError.413: Payload Too Large");
  EXPECT_EQ(tooLarge.leveledHelp->longHelp.back(), '\n');
}

}  // namespace
}  // namespace halvetra
