/*
 * Gathers candidate tokens from the Authorization headers and the query into two lists, and goes
 * on only when they hold one entry between them. The entries are views until the chosen one is
 * copied or decoded.
 */
#include "token/BearerToken.h"

#include <optional>
#include <vector>

#include "text/Ascii.h"

namespace halvetra {

namespace {

constexpr std::string_view kBearer = "Bearer";

}  // namespace

Expected<std::string, TokenRefusal> bearerToken(const HttpRequest& request) {
  std::vector<std::string_view> found;
  for (const HttpHeader& header : request.headers) {
    if (!equalsIgnoringCase(header.name, "Authorization")) continue;
    std::string_view value = trimBlanks(header.value);
    // Another scheme (Basic, say) is some other party's credential, not a token.
    if (value.size() < kBearer.size() ||
        !equalsIgnoringCase(value.substr(0, kBearer.size()), kBearer)) {
      continue;
    }
    std::string_view credentials = value.substr(kBearer.size());
    // A bare "Bearer" passes with empty credentials and is still counted, so it ends as Malformed,
    // not Missing.
    if (!credentials.empty() && !isBlank(credentials.front())) continue;  // "Bearerish"
    found.push_back(trimBlanks(credentials));
  }
  std::vector<std::string_view> inQuery =
      queryValues(targetQuery(request.target), kAccessTokenParameter);
  if (found.empty() && inQuery.empty()) return TokenRefusal::Missing;
  if (found.size() + inQuery.size() > 1) return TokenRefusal::Malformed;
  // Only the query's value is percent-decoded; a header's is taken literally, so a "%41" there
  // stays three characters.
  std::optional<std::string> token =
      found.empty() ? percentDecoded(inQuery.front()) : std::string(found.front());
  if (!token || token->empty()) return TokenRefusal::Malformed;
  return *std::move(token);
}

}  // namespace halvetra
