#include "relay/RelayMessage.h"

#include <simdjson.h>

#include <optional>

namespace halvetra {

namespace {

constexpr std::string_view kScalarAtTopLevel = "JSON text did not start with an array or an object";
constexpr int kMaxDepth = 1024;  // as deep as the fast parser goes

// A plain strict JSON reader for what the fast parser refuses but RFC 8259
// allows: numbers beyond 64 bits or beyond a double's range. It checks the
// whole text and keeps the first "type" of the top-level object.
class StrictJson {
 public:
  explicit StrictJson(std::string_view text) : s_(text) {}

  // nullopt for invalid JSON.
  std::optional<RelayDecision> classify() {
    skipBlanks();
    char first = peek();
    if (!value(0)) return std::nullopt;
    skipBlanks();
    if (at_ != s_.size()) return std::nullopt;
    if (first != '{' && first != '[')
      return RelayDecision{RelayDecision::Kind::Malformed, std::string(kScalarAtTopLevel)};
    if (first == '{' && type_) return RelayDecision{RelayDecision::Kind::Forward, *type_};
    return RelayDecision{RelayDecision::Kind::Ignore, {}};
  }

 private:
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool isDigit() const { return peek() >= '0' && peek() <= '9'; }

  void skipBlanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool number() {
    if (peek() == '-') ++at_;
    if (peek() == '0') {
      ++at_;
    } else if (isDigit()) {
      while (isDigit()) ++at_;
    } else {
      return false;
    }
    if (peek() == '.') {
      ++at_;
      if (!isDigit()) return false;
      while (isDigit()) ++at_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!isDigit()) return false;
      while (isDigit()) ++at_;
    }
    return true;
  }

  std::optional<unsigned> hex4() {
    if (at_ + 4 > s_.size()) return std::nullopt;
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
  }

  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // A string, decoded into out when out is given.
  bool string(std::string* out) {
    if (peek() != '"') return false;
    ++at_;
    while (at_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      char escape = s_[at_++];
      unsigned code;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          code = static_cast<unsigned>(escape);
          break;
        case 'b':
          code = '\b';
          break;
        case 'f':
          code = '\f';
          break;
        case 'n':
          code = '\n';
          break;
        case 'r':
          code = '\r';
          break;
        case 't':
          code = '\t';
          break;
        case 'u': {
          auto high = hex4();
          if (!high || (*high >= 0xDC00 && *high <= 0xDFFF)) return false;
          code = *high;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (!literal("\\u")) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          break;
        }
        default:
          return false;
      }
      if (out) appendUtf8(*out, code);
    }
    return false;
  }

  bool value(int depth) {
    if (depth > kMaxDepth) return false;
    skipBlanks();
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    ++at_;
    skipBlanks();
    if (peek() == '}') return ++at_, true;
    while (true) {
      skipBlanks();
      std::string key;
      if (!string(depth == 0 ? &key : nullptr)) return false;
      skipBlanks();
      if (peek() != ':') return false;
      ++at_;
      skipBlanks();
      bool firstType = depth == 0 && key == "type" && !typeSeen_;
      if (firstType) typeSeen_ = true;
      if (firstType && peek() == '"') {
        std::string type;
        if (!string(&type)) return false;
        type_ = std::move(type);
      } else if (!value(depth + 1)) {
        return false;
      }
      skipBlanks();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() == '}') return ++at_, true;
      return false;
    }
  }

  bool array(int depth) {
    ++at_;
    skipBlanks();
    if (peek() == ']') return ++at_, true;
    while (true) {
      if (!value(depth + 1)) return false;
      skipBlanks();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() == ']') return ++at_, true;
      return false;
    }
  }

  std::string_view s_;
  std::size_t at_ = 0;
  bool typeSeen_ = false;
  std::optional<std::string> type_;
};

}  // namespace

RelayDecision classifyRelayMessage(std::string_view message) {
  // One parser per thread: it keeps its buffers between messages.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto error = parser.parse(message.data(), message.size()).get(root);
  if (error == simdjson::NUMBER_ERROR) {
    if (auto decision = StrictJson(message).classify()) return *decision;
  }
  if (error) return {RelayDecision::Kind::Malformed, simdjson::error_message(error)};

  if (root.is_array()) return {RelayDecision::Kind::Ignore, {}};
  if (!root.is_object()) return {RelayDecision::Kind::Malformed, std::string(kScalarAtTopLevel)};
  std::string_view type;
  if (root["type"].get_string().get(type)) return {RelayDecision::Kind::Ignore, {}};
  return {RelayDecision::Kind::Forward, std::string(type)};
}

}  // namespace halvetra
