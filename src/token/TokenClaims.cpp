/*
 * Splits a compact token into its parts, decodes and parses them into owned strings and numbers,
 * and separately judges the resulting claims against the caller's rules and clock. readToken does
 * the first half and proves nothing about who made the token, so the signature has to be checked
 * before checkClaims' answer means anything. Both report the first problem they meet as a
 * TokenRefusal.
 */
#include "token/TokenClaims.h"

#include <simdjson.h>

#include <algorithm>
#include <array>

namespace halvetra {

namespace {

// A parser keeps buffers of about 14 bytes for each byte of the largest text
// it has read; a request head is at most 80 KiB, so this is the most it keeps.
constexpr std::size_t kLargestKeptCapacity = std::size_t{1} << 20;

// Built at compile time, with -1 for characters outside the alphabet. Lookups cast to unsigned
// char first, since a plain char may be negative.
constexpr std::array<signed char, 256> kBase64UrlValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return values;
}();

// RFC 7515 2: base64url without padding. Nothing for any other character,
// or a length no encoding has.
std::optional<std::string> base64UrlDecoded(std::string_view text) {
  // Four characters carry three bytes. Two or three left over carry one or two more, but a single
  // one has six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : text) {
    signed char value = kBase64UrlValues[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    // "QUI" is 16, 20, 8. After U, 12 bits are held: 1044 >> 4 is 65, 'A', and 4 bits stay. After
    // I, 10 are held: the low byte of 66824 >> 2 is 66, 'B', and the last 2 bits are dropped.
    // Older bits shift out of the top of the unsigned word without harm.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

// The members of object named name: at most one is allowed.
struct Member {
  bool twice = false;
  std::optional<simdjson::dom::element> value;
};

// Walks every field instead of stopping at the first match, since a lookup by key would hide a
// repeat. On a repeat value is the last one, so callers test twice before they use it.
Member member(simdjson::dom::object object, std::string_view name) {
  Member found;
  for (auto field : object) {
    if (field.key != name) continue;
    if (found.value) found.twice = true;
    found.value = field.value;
  }
  return found;
}

std::optional<double> number(simdjson::dom::element value) {
  double result = 0;
  // Integers are converted to double too. get returns an error code, so a true result means
  // failure.
  if (!value.is_number() || value.get_double().get(result)) return std::nullopt;
  return result;
}

// Reads JSON that must be one object; parser must outlive what it gives.
std::optional<simdjson::dom::object> object(simdjson::dom::parser& parser,
                                            const std::string& json) {
  simdjson::dom::object result;
  if (parser.parse(json).get_object().get(result)) return std::nullopt;
  return result;
}

Expected<UnverifiedToken, TokenRefusal> readWith(simdjson::dom::parser& parser,
                                                 std::string_view token) {
  std::size_t firstDot = token.find('.');
  std::size_t secondDot =
      firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  // "a.b.c" passes; "a.b" has no second dot and "a.b.c.d" has a third.
  if (secondDot == std::string_view::npos ||
      token.find('.', secondDot + 1) != std::string_view::npos) {
    return TokenRefusal::Malformed;
  }
  auto header = base64UrlDecoded(token.substr(0, firstDot));
  auto payload = base64UrlDecoded(token.substr(firstDot + 1, secondDot - firstDot - 1));
  auto signature = base64UrlDecoded(token.substr(secondDot + 1));
  if (!header || !payload || !signature) return TokenRefusal::Malformed;

  UnverifiedToken read;
  // Kept in its encoded form, because the signature covers these exact characters and not the JSON
  // they decode to.
  read.signingInput = std::string(token.substr(0, secondDot));
  read.signature = *std::move(signature);
  {
    // The parser holds one document at a time: parsing the payload invalidates these fields, so
    // the algorithm is copied out before that.
    auto fields = object(parser, *header);
    if (!fields) return TokenRefusal::Malformed;
    Member alg = member(*fields, "alg");
    std::string_view algorithm;
    if (alg.twice || !alg.value || alg.value->get_string().get(algorithm)) {
      return TokenRefusal::Malformed;
    }
    read.algorithm = std::string(algorithm);
  }

  auto fields = object(parser, *payload);
  if (!fields) return TokenRefusal::Malformed;
  TokenClaims& claims = read.claims;
  Member exp = member(*fields, "exp");
  Member nbf = member(*fields, "nbf");
  Member aud = member(*fields, "aud");
  Member room = member(*fields, "room");
  Member sub = member(*fields, "sub");
  for (const Member* each : {&exp, &nbf, &aud, &room, &sub}) {
    if (each->twice) return TokenRefusal::Malformed;
  }
  // exp is required: absent and not a number both end as Malformed.
  auto expires = exp.value ? number(*exp.value) : std::nullopt;
  if (!expires) return TokenRefusal::Malformed;
  claims.expires = *expires;
  if (nbf.value) {
    claims.notBefore = number(*nbf.value);
    if (!claims.notBefore) return TokenRefusal::Malformed;
  }
  if (aud.value) {
    std::string_view text;
    simdjson::dom::array array;
    if (!aud.value->get_string().get(text)) {
      claims.audience.emplace_back(text);
    } else if (!aud.value->get_array().get(array)) {
      // Entries that are not strings are skipped. An aud of any other kind leaves the audience
      // empty, which matters only when the rules name one.
      for (auto element : array) {
        if (!element.get_string().get(text)) claims.audience.emplace_back(text);
      }
    }
  }
  if (room.value) {
    // Set before the kind is known: a room that is not a string leaves claims.room unset, which
    // equals no requested room, so checkClaims refuses it when rooms are on.
    claims.hasRoom = true;
    std::string_view text;
    if (!room.value->get_string().get(text)) claims.room = std::string(text);
  }
  std::string_view user;
  // A sub that is not a string is ignored and the token stays readable, just without a user.
  if (sub.value && !sub.value->get_string().get(user)) {
    if (user.size() > kMaxUserBytes) return TokenRefusal::Malformed;
    claims.user = std::string(user);
  }
  return read;
}

}  // namespace

std::string_view refusalText(TokenRefusal refusal) {
  switch (refusal) {
    case TokenRefusal::Missing:
      return "missing";
    case TokenRefusal::Malformed:
      return "malformed";
    case TokenRefusal::BadSignature:
      return "bad signature";
    case TokenRefusal::Expired:
      return "expired";
    case TokenRefusal::NotYetValid:
      return "not yet valid";
    case TokenRefusal::WrongAudience:
      return "wrong audience";
    case TokenRefusal::WrongRoom:
      return "wrong room";
  }
  return "";
}

Expected<UnverifiedToken, TokenRefusal> readToken(std::string_view token) {
  // One parser per thread reuses its buffers without a lock. The result owns copies of its
  // strings, so replacing the parser below leaves nothing dangling.
  thread_local simdjson::dom::parser parser;
  auto read = readWith(parser, token);
  if (parser.capacity() > kLargestKeptCapacity) parser = simdjson::dom::parser{};
  return read;
}

// The order of the checks decides which reason is given when several apply: an expired token for
// the wrong room is Expired. With exp 1000, now 1059 still passes and 1060 does not.
Expected<std::optional<std::string>, TokenRefusal> checkClaims(const TokenClaims& claims,
                                                               const ClaimRules& rules,
                                                               double now) {
  // RFC 7519 4.1.4 and 4.1.5: valid before exp, and from nbf on.
  if (now >= claims.expires + kTokenClockSkewSeconds) return TokenRefusal::Expired;
  // With nbf 1000, now 939 is refused and 940 passes.
  if (claims.notBefore && now + kTokenClockSkewSeconds < *claims.notBefore) {
    return TokenRefusal::NotYetValid;
  }
  // A token without aud has an empty list, so it is refused whenever an audience is required.
  if (rules.audience && std::find(claims.audience.begin(), claims.audience.end(),
                                  *rules.audience) == claims.audience.end()) {
    return TokenRefusal::WrongAudience;
  }
  // A token for a room admits to that room only; one without admits anywhere.
  if (rules.room && claims.hasRoom && (rules.room->empty() || claims.room != rules.room)) {
    return TokenRefusal::WrongRoom;
  }
  // This can be an empty optional inside a successful result: admitted, with no user known.
  return claims.user;
}

}  // namespace halvetra
