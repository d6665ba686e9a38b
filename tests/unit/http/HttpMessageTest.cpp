/*
 * Checks the text helpers for HTTP messages and the route lookup, with no server or socket
 * involved. Malformed escapes are handed back unchanged instead of being reported as errors.
 * Routes are compared piece by piece with the path as given, so percent escapes are not decoded
 * during the lookup.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "http/HttpMessage.h"
#include "http/RouteTable.h"

namespace halvetra {
namespace {

TEST(HttpMessage, TakesThePathOfATarget) {
  // An absolute target loses its scheme and host; with nothing after the host the path is empty,
  // which the route table treats as the root. The last row shows that a "://" inside the query
  // does not make a target absolute.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/a/b?x=1", "/a/b"},
      {"/?room=1", "/"},
      {"/a#frag", "/a"},
      {"http://host:80/a/b?q", "/a/b"},
      {"http://host", ""},
      {"", ""},
      {"/p?next=http://x/y", "/p"},
  };
  for (const auto& [target, path] : cases) EXPECT_EQ(targetPath(target), path) << target;
}

// Decoding is all or nothing: one fault returns the whole path as it came. %C0%AF would be a slash
// spelled in two bytes, which UTF-8 forbids.
TEST(HttpMessage, DecodesPercentEscapesOrKeepsThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a%20b", "/a b"},     {"/%41%62", "/Ab"},   {"/caf%C3%A9", "/caf\xC3\xA9"},
      {"/plain", "/plain"},   {"/bad%2", "/bad%2"},  // cut short
      {"/bad%zz", "/bad%zz"},                        // not hex
      {"/bad%FF", "/bad%FF"},                        // not UTF-8 once decoded
      {"/%C0%AF", "/%C0%AF"},                        // overlong form
  };
  for (const auto& [path, decoded] : cases) EXPECT_EQ(percentDecodedPath(path), decoded) << path;
}

// Headers of the same name are read as one list in order of arrival. Values are split at commas
// and trimmed, and empty ones are dropped, so "close,," adds just "close".
TEST(HttpMessage, ListsHeaderValues) {
  std::vector<HttpHeader> headers = {
      {"Connection", " keep-alive , Upgrade "},
      {"connection", "close,,"},
      {"Other", "x"},
  };
  EXPECT_EQ(headerValues(headers, "CONNECTION"),
            (std::vector<std::string>{"keep-alive", "Upgrade", "close"}));
  EXPECT_TRUE(headerValues(headers, "Missing").empty());
}

// Names are compared after decoding but written back as they came, so access%5Ftoken is caught
// too. A bare name gains "=***", while the longer name access_tokens is left alone. The value ends
// at the next & or #.
TEST(HttpMessage, RedactsOneParameterOfATarget) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"/?access_token=a.b.c", "/?access_token=***"},
      {"/?room=x&access_token=a.b.c&n=1#f", "/?room=x&access_token=***&n=1#f"},
      {"/?access%5Ftoken=a&access_token&x", "/?access%5Ftoken=***&access_token=***&x"},
      {"/?a=1&&b&access_tokens=2&", "/?a=1&&b&access_tokens=2&"},
      {"http://h/p?access_token=t", "http://h/p?access_token=***"},
  };
  for (const auto& [target, logged] : cases) {
    EXPECT_EQ(redactedTarget(target, kAccessTokenParameter), logged) << target;
  }
}

TEST(HttpMessage, MakesFreshUpperCaseRequestIds) {
  // The pattern is that of a random (version 4) UUID: the third group starts with 4, the fourth
  // with 8, 9, A or B.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newRequestId();
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Each thread's generator is seeded apart: none repeats another's ids.
  std::thread([&] {
    for (int i = 0; i < 100; ++i) seen.insert(newRequestId());
  }).join();
  // The join above has ended the second thread, so nothing is still adding to the set when its
  // size is read.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(RouteTable, SplitsPathsDroppingEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(pathPieces("/"), Pieces{});
  EXPECT_EQ(pathPieces("//"), Pieces{});
  EXPECT_EQ(pathPieces(""), Pieces{});
  EXPECT_EQ(pathPieces("/a/b/"), (Pieces{"a", "b"}));
  EXPECT_EQ(pathPieces("a//b"), (Pieces{"a", "b"}));
}

TEST(RouteTable, MatchesMethodAndPiecesExactly) {
  RouteTable table;
  table.add("GET", {""}, [](HttpRequest&) -> RouteResult { return HttpResponse{}; });
  table.add("GET", {"Index.html"}, [](HttpRequest&) -> RouteResult { return HttpResponse{}; });
  // Empty pieces are dropped from routes as they are from paths, so this one is served at /a/bc
  // and {""} is the root.
  table.add("POST", {"a", "", "bc"}, [](HttpRequest&) -> RouteResult { return HttpResponse{}; });
  ASSERT_EQ(table.routes().size(), 3u);
  EXPECT_TRUE(table.routes()[0].path.empty());
  EXPECT_EQ(routePath(table.routes()[0].path), "/");
  EXPECT_EQ(routePath(table.routes()[2].path), "/a/bc");

  // Taken after the last add, since adding may move the stored routes. The cases compare
  // addresses: find must return the stored route itself.
  const Route* root = &table.routes()[0];
  const Route* index = &table.routes()[1];
  struct Case {
    const char* method;
    const char* path;
    const Route* expected;
  };
  // HEAD is answered by the GET route, but other methods need a route of their own. Letter case
  // counts, and a trailing slash does not.
  const Case cases[] = {
      {"GET", "/", root},
      {"GET", "//", root},
      {"GET", "", root},
      {"HEAD", "/", root},
      {"POST", "/", nullptr},
      {"PUT", "/", nullptr},
      {"GET", "/Index.html", index},
      {"GET", "/index.html", nullptr},
      {"GET", "/INDEX.HTML", nullptr},
      {"GET", "/Index%2Ehtml", nullptr},
      {"GET", "/Index.html/", index},
      {"GET", "/a/Index.html", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.find(c.method, c.path), c.expected) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace halvetra
