/*
 * Checks RequestParser by turning its callbacks into text and comparing whole runs. Bytes go from
 * feed into parse, which calls the Recorder; the Recorder appends to one string, and feed adds a
 * closing line when parsing fails. The tests cover how input is cut into chunks, where parsing
 * stops, how the Connection header is read, and both sides of the head size limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/RequestParser.h"

namespace halvetra {
namespace {

// Writes every event as one line of text, so whole runs compare as strings.
class Recorder : public RequestParser::Sink {
 public:
  std::string events;

  // An absent contentLength prints as "chunked", while a request with neither length nor chunks
  // arrives with 0, so the text keeps the two apart.
  void onHead(HttpRequest&& head, std::optional<std::uint64_t> contentLength) override {
    events += "head " + head.method + " " + head.target + " " + std::to_string(head.versionMajor) +
              "." + std::to_string(head.versionMinor) + (head.keepAlive ? " keep" : " close") +
              (head.upgradeRequested ? " upgrade" : "") +
              " length=" + (contentLength ? std::to_string(*contentLength) : "chunked");
    for (const auto& h : head.headers) events += " [" + h.name + ":" + h.value + "]";
    events += "\n";
  }
  // The first piece opens the line and later ones extend it: "abc" then "de" gives "body abcde". A
  // piece in these tests must not end in a line feed, or the next one would start a second "body
  // ".
  void onBodyPiece(std::string_view piece) override {
    // Pieces depend on chunking; the bytes do not.
    if (events.empty() || events.back() == '\n') events += "body ";
    events += piece;
  }
  void onMessageEnd() override {
    // Closes an open body line. Without a body the text already ends in the head's line feed, and
    // another would leave an empty line.
    if (!events.empty() && events.back() != '\n') events += "\n";
    events += "end\n";
  }
};

// Feeds data in the given chunks, as a connection would, going on after each
// request's end; returns the events and the final status.
std::string feed(const std::vector<std::string>& chunks, RequestParser::Status* last = nullptr) {
  Recorder recorder;
  RequestParser parser(recorder);
  RequestParser::Status status = RequestParser::Status::NeedMore;
  for (const auto& chunk : chunks) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      // One chunk may hold several requests: parse returns at each MessageEnd, and the loop offers
      // it whatever it did not consume.
      auto result = parser.parse(rest.data(), rest.size());
      rest.remove_prefix(result.consumed);
      status = result.status;
      if (status == RequestParser::Status::Failed) {
        recorder.events += "failed " + std::string(result.error) + "\n";
        if (last) *last = status;
        return recorder.events;
      }
      // NeedMore is taken to mean the chunk is used up; bytes still in rest would not be offered
      // again.
      if (status == RequestParser::Status::NeedMore) break;
    }
  }
  if (last) *last = status;
  return recorder.events;
}

// Three requests back to back, one for each way a body is bounded: by length (5 for "hello"), by
// chunks (3 + 2 bytes, then the 0 chunk), and no body at all.
const std::string kPipeline =
    "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
    "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
    "GET / HTTP/1.0\r\nConnection: Keep-Alive, Upgrade\r\n\r\n";

const std::string kPipelineEvents =
    "head POST /a?x=1 1.1 keep length=5 [Host:h] [Content-Length:5]\n"
    "body hello\n"
    "end\n"
    "head PUT /b 1.1 keep length=chunked [Transfer-Encoding:chunked]\n"
    "body abcde\n"
    "end\n"
    "head GET / 1.0 keep upgrade length=0 [Connection:Keep-Alive, Upgrade]\n"
    "end\n";

TEST(RequestParser, ParsesAPipelineSplitAtEveryPoint) {
  EXPECT_EQ(feed({kPipeline}), kPipelineEvents);
  // From 1 to size - 1, so neither half is empty. ASSERT ends the test at the first bad split,
  // which the trace names.
  for (std::size_t split = 1; split < kPipeline.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    ASSERT_EQ(feed({kPipeline.substr(0, split), kPipeline.substr(split)}), kPipelineEvents);
  }
  // One byte per chunk cuts every token, line end and chunk size at once.
  std::vector<std::string> bytes;
  for (char c : kPipeline) bytes.emplace_back(1, c);
  EXPECT_EQ(feed(bytes), kPipelineEvents);
}

TEST(RequestParser, StopsAfterEachRequestSoTheRestCanBeHeld) {
  Recorder recorder;
  RequestParser parser(recorder);
  const std::string first = "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n";
  // The blank after \x85 ends the escape; without it the "f" of "frame" would be read as another
  // hex digit.
  const std::string rest = "\x81\x85 frame bytes";
  std::string data = first + rest;
  auto result = parser.parse(data.data(), data.size());
  EXPECT_EQ(result.status, RequestParser::Status::MessageEnd);
  // The caller finds the unread bytes at data + consumed, so the count must stop right after the
  // blank line.
  EXPECT_EQ(result.consumed, first.size());
  EXPECT_EQ(recorder.events, "head GET / 1.1 keep upgrade length=0 [Connection:upgrade]\nend\n");
}

TEST(RequestParser, ReadsKeepAliveAndUpgradeFromTheConnectionHeader) {
  struct Case {
    const char* request;
    const char* expected;
  };
  // Each expected text runs on to "length", so "1.1 keep length" cannot match a head that also
  // says "upgrade". The last case needs this: "upgraded" is another token, and an Upgrade header
  // alone does not count.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "1.1 keep length"},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "1.1 close length"},
      {"GET / HTTP/1.0\r\n\r\n", "1.0 close length"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "1.0 keep length"},
      {"GET / HTTP/1.1\r\nConnection: UPGRADE\r\n\r\n", "1.1 keep upgrade length"},
      {"GET / HTTP/1.1\r\nConnection: a\r\nConnection: b , upgrade\r\n\r\n",
       "1.1 keep upgrade length"},
      {"GET / HTTP/1.1\r\nConnection: upgraded\r\nUpgrade: websocket\r\n\r\n", "1.1 keep length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_NE(feed({c.request}).find(c.expected), std::string::npos) << feed({c.request});
  }
}

TEST(RequestParser, FailsOnMalformedRequests) {
  struct Case {
    const char* name;
    std::string request;
    const char* error;
  };
  // In the last case the header value alone is kMaxHeadBytes long, so the head's other 23 bytes
  // put it over.
  const Case cases[] = {
      {"bad version", "GET / HTTP/1.x\r\n\r\n", "HPE_INVALID_VERSION"},
      {"bad method", "G@T / HTTP/1.1\r\n\r\n", "HPE_INVALID_METHOD"},
      {"bad header", "GET / HTTP/1.1\r\nBad@Header: x\r\n\r\n", "HPE_INVALID_HEADER_TOKEN"},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HPE_INVALID_CHUNK_SIZE"},
      {"head over the limit",
       "GET / HTTP/1.1\r\nX: " + std::string(RequestParser::kMaxHeadBytes, 'a') + "\r\n\r\n",
       "HPE_HEADER_OVERFLOW"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs no initial value: feed stores a status on both of its return paths.
    RequestParser::Status status;
    std::string events = feed({c.request}, &status);
    EXPECT_EQ(status, RequestParser::Status::Failed);
    // Searched for, not compared whole, because a head event can come first, as with the bad chunk
    // size.
    EXPECT_NE(events.find(std::string("failed ") + c.error), std::string::npos) << events;
  }
}

TEST(RequestParser, AcceptsAHeadJustUnderTheLimit) {
  // Request line, one header and the blank line: exactly the limit in all.
  std::string line = "GET / HTTP/1.1\r\n";
  std::string header = "X: ";
  // The 4 stands for the value's line end and the blank line. With 16 bytes of request line and 3
  // of header start, fill is the limit less 23.
  std::size_t fill = RequestParser::kMaxHeadBytes - line.size() - header.size() - 4;
  std::string request = line + header + std::string(fill, 'a') + "\r\n\r\n";
  RequestParser::Status status;
  feed({request}, &status);
  EXPECT_EQ(status, RequestParser::Status::MessageEnd);
}

}  // namespace
}  // namespace halvetra
