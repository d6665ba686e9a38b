/*
 * Builds small GET requests and checks which bearer token is found in them, or why none is. A
 * token may come from the access_token parameter or from an Authorization header with the Bearer
 * scheme, but from one place and only once. Missing means that neither place offers one; Malformed
 * means that something is offered but is empty, repeated or badly escaped.
 */
#include <gtest/gtest.h>

#include "token/BearerToken.h"

namespace halvetra {
namespace {

// Anything besides method, target and headers stays as HttpRequest's default construction leaves
// it.
HttpRequest handshake(std::string target, std::vector<HttpHeader> headers = {}) {
  HttpRequest request;
  request.method = "GET";
  request.target = std::move(target);
  request.headers = std::move(headers);
  return request;
}

TEST(BearerToken, FindsTheTokenInTheQueryOrTheHeader) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<HttpHeader> headers;
    // Holds either the token or the refusal, so a single comparison covers both outcomes.
    Expected<std::string, TokenRefusal> found;
  };
  // Repeats are refused even when the tokens are equal. A Basic header is passed over and does not
  // count as a second place. Escapes are decoded in names and values alike: a%2Eb.c%5F reads as
  // a.b.c_.
  const Case cases[] = {
      {"query", "/?access_token=a.b.c", {}, "a.b.c"},
      {"query among others", "/?room=x&access_token=a.b.c&n=1", {}, "a.b.c"},
      {"query percent-decoded", "/?access_token=a%2Eb.c%5F", {}, "a.b.c_"},
      {"escaped name", "/?access%5Ftoken=a.b.c", {}, "a.b.c"},
      {"header", "/", {{"Authorization", "Bearer a.b.c"}}, "a.b.c"},
      {"scheme and name in any case", "/", {{"authorization", "bEaReR a.b.c"}}, "a.b.c"},
      {"blanks around", "/", {{"Authorization", " Bearer \t a.b.c  "}}, "a.b.c"},
      {"another scheme beside the query",
       "/?access_token=a.b.c",
       {{"Authorization", "Basic dXNlcjpwYXNz"}},
       "a.b.c"},
      {"nothing", "/?room=x", {}, TokenRefusal::Missing},
      {"another scheme only",
       "/",
       {{"Authorization", "Basic dXNlcjpwYXNz"}},
       TokenRefusal::Missing},
      {"a longer scheme name", "/", {{"Authorization", "Bearerx a.b.c"}}, TokenRefusal::Missing},
      {"a similar parameter", "/?access_tokens=a.b.c", {}, TokenRefusal::Missing},
      {"both places",
       "/?access_token=a.b.c",
       {{"Authorization", "Bearer a.b.c"}},
       TokenRefusal::Malformed},
      {"query twice", "/?access_token=a.b.c&access_token=a.b.c", {}, TokenRefusal::Malformed},
      {"header twice",
       "/",
       {{"Authorization", "Bearer a.b.c"}, {"Authorization", "Bearer a.b.c"}},
       TokenRefusal::Malformed},
      {"empty in the query", "/?access_token=", {}, TokenRefusal::Malformed},
      {"no value in the query", "/?access_token", {}, TokenRefusal::Malformed},
      {"empty in the header", "/", {{"Authorization", "Bearer   "}}, TokenRefusal::Malformed},
      {"bad escape", "/?access_token=a.b.c%G0", {}, TokenRefusal::Malformed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bearerToken(handshake(c.target, c.headers)), c.found) << c.name;
  }
}

}  // namespace
}  // namespace halvetra
