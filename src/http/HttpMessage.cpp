/*
 * Takes request targets and headers apart and makes the id each request is logged under. Targets
 * are handled as views: the path and query helpers return slices of the caller's characters, so
 * these must outlive the result, while functions returning strings hand out copies. One parameter
 * walk serves both the lookup of query values and the masking for logs, so the two agree on what
 * counts as a match.
 */
#include "http/HttpMessage.h"

#include <cstdint>
#include <optional>
#include <random>

#include "text/Utf8.h"

namespace halvetra {

std::vector<std::string> headerValues(const std::vector<HttpHeader>& headers,
                                      std::string_view name) {
  std::vector<std::string> values;
  for (const auto& header : headers) {
    if (!equalsIgnoringCase(header.name, name)) continue;
    std::string_view rest = header.value;
    // Runs once more after the last comma, so "a, ,b" gives "a" and "b": the blank piece trims to
    // nothing and is dropped.
    for (;;) {
      std::size_t comma = rest.find(',');
      std::string_view piece = trimBlanks(rest.substr(0, comma));
      if (!piece.empty()) values.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return values;
}

std::string_view targetPath(std::string_view target) {
  // An absolute target (http://host/path) keeps only its path.
  if (auto scheme = target.find("://");
      scheme != std::string_view::npos && target.find('/') > scheme) {
    std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

std::string_view targetQuery(std::string_view target) {
  std::size_t question = target.find_first_of("?#");
  // A "#" ahead of any "?" means that the question mark is part of the fragment.
  if (question == std::string_view::npos || target[question] == '#') return {};
  std::string_view query = target.substr(question + 1);
  return query.substr(0, query.find('#'));
}

namespace {

// Calls visit(name, value, hasEquals, last) for each parameter of query, in order.
template <typename Visit>
void forEachParameter(std::string_view query, Visit&& visit) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view parameter = query.substr(0, amp);
    // After a trailing "&" nothing is left and the walk ends without visiting an empty last
    // parameter; that "&" was already reported through last being false.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t equals = parameter.find('=');
    bool hasEquals = equals != std::string_view::npos;
    visit(parameter.substr(0, equals),
          hasEquals ? parameter.substr(equals + 1) : std::string_view{}, hasEquals,
          amp == std::string_view::npos);
  }
}

}  // namespace

std::vector<std::string_view> queryValues(std::string_view query, std::string_view name) {
  std::vector<std::string_view> values;
  forEachParameter(query, [&](std::string_view key, std::string_view value, bool, bool) {
    // Other parameters are the page's business, however they are written.
    if (percentDecoded(key) == name) values.push_back(value);
  });
  return values;
}

std::string redactedTarget(std::string_view target, std::string_view name) {
  std::string_view query = targetQuery(target);
  // Must come before the pointer subtraction, which needs query to point into target.
  if (query.empty()) return std::string(target);
  std::size_t queryStart = static_cast<std::size_t>(query.data() - target.data());
  std::string out(target.substr(0, queryStart));
  forEachParameter(query,
                   [&](std::string_view key, std::string_view value, bool hasEquals, bool last) {
                     out += key;
                     if (percentDecoded(key) == name) {
                       // Written even for a parameter without "=". With name "access_token",
                       // "/s?a=1&access_token=k#f" becomes "/s?a=1&access_token=***#f".
                       out += "=***";
                     } else if (hasEquals) {
                       out += '=';
                       out += value;
                     }
                     if (!last) out += '&';
                   });
  out += target.substr(queryStart + query.size());
  return out;
}

std::string percentDecodedPath(std::string_view path) {
  std::optional<std::string> decoded = percentDecoded(path);
  return decoded && isValidUtf8(*decoded) ? *std::move(decoded) : std::string(path);
}

std::string newRequestId() {
  // Request ids only tie log lines together: a per-thread generator seeded
  // once from the kernel does, where asking the kernel for each id cost a
  // handshake six system calls.
  thread_local std::mt19937_64 generator = [] {
    std::random_device kernel;
    std::seed_seq seed{kernel(), kernel(), kernel(), kernel(),
                       kernel(), kernel(), kernel(), kernel()};
    return std::mt19937_64(seed);
  }();
  std::uint64_t high = generator();
  std::uint64_t low = generator();
  // Bits 12 to 15 are the thirteenth digit, the first of the third group.
  high = (high & ~std::uint64_t{0xF000}) | 0x4000;                         // version 4
  low = (low & ~(std::uint64_t{0xC} << 60)) | (std::uint64_t{0x8} << 60);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(36, '-');
  std::size_t at = 0;
  auto put = [&](std::uint64_t bits, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      // Steps over the hyphens already in text; at carries across both calls, so 32 digits and 4
      // hyphens fill exactly 36 places.
      if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
      text[at++] = kDigits[(bits >> (4 * i)) & 0xF];
    }
  };
  put(high, 16);
  put(low, 16);
  return text;
}

}  // namespace halvetra
