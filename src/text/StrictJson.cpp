/*
 * Checks a whole text as JSON and reports its top-level shape. readStrictJson makes a Reader for
 * the one text, and read() runs value(), which picks a parse method by the next byte; object() and
 * array() call value() again, one level deeper. They share the cursor at_, which only moves
 * forward, so a false from any of them ends the whole reading. Members of a top-level object
 * gather in members_, where read() then looks for the type.
 */
#include "text/StrictJson.h"

#include <utility>

#include "text/Utf8.h"

namespace halvetra {

namespace {

// A recursive descent over the whole text; only the top-level object's names
// and string values are decoded, every other string is just checked.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<JsonShape> read() {
    skipBlanks();
    // Taken before value() moves the cursor, since the first byte tells the kind of the top-level
    // value.
    char first = peek();
    if (!value(0)) return std::nullopt;
    skipBlanks();
    // Anything but blanks after the value, such as the 2 in "1 2", refuses the text.
    if (at_ != s_.size()) return std::nullopt;
    if (first == '[') return JsonShape{JsonShape::Top::Array, std::nullopt, {}};
    if (first != '{') return JsonShape{JsonShape::Top::Scalar, std::nullopt, {}};
    std::optional<std::string> type;
    for (const auto& member : members_) {
      if (member.name == "type") {
        // Copied, not moved, because members_ itself goes into the result below.
        type = member.string;
        break;
      }
    }
    return JsonShape{JsonShape::Top::Object, std::move(type), std::move(members_)};
  }

 private:
  // A NUL byte reads like the end, which is fine: JSON never allows one outside strings.
  char peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  bool isDigit() const { return peek() >= '0' && peek() <= '9'; }

  void skipBlanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }

  bool literal(std::string_view word) {
    // Near the end substr comes back shorter than word, so a cut-off "tru" does not match.
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool number() {
    if (peek() == '-') ++at_;
    // A leading 0 ends the integer part: in "01" the 1 is left over, and the caller refuses it as
    // neither a comma, a closing bracket nor the end.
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

  std::optional<char32_t> hex4() {
    // One check covers all four digits, so the loop reads without its own.
    if (at_ + 4 > s_.size()) return std::nullopt;
    char32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<char32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return value;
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
      char32_t code;
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          code = static_cast<char32_t>(escape);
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
          // A surrogate must come as a high one followed by an escaped low one.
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
      // code is never a lone surrogate here, which appendUtf8 requires.
      if (out) appendUtf8(*out, code);
    }
    return false;
  }

  // depth counts the arrays and objects around this value.
  bool value(int depth) {
    // Bounds the recursion, and with it the stack. An empty array inside 1024 others has depth
    // 1024 and passes; a value in it would have depth 1025 and fail.
    if (depth > kMaxJsonDepth) return false;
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
        // Whatever starts no other value lands here, the end of the text included, and number()
        // refuses it for want of a digit.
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
      // After a comma the loop comes back here and demands a name, so {"a":1,} is refused.
      if (!string(depth == 0 ? &key : nullptr)) return false;
      skipBlanks();
      if (peek() != ':') return false;
      ++at_;
      skipBlanks();
      if (depth == 0) {
        std::optional<std::string> text;
        if (peek() == '"') {
          // emplace() puts an empty string in place first, so the value "" stays distinct from a
          // value of another kind, which leaves nullopt.
          if (!string(&text.emplace())) return false;
        } else if (!value(depth + 1)) {
          return false;
        }
        members_.push_back({std::move(key), std::move(text)});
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
      // After a comma a closing bracket reaches number() through value() and fails, so [1,] is
      // refused.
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

  // A view, so the text must outlive the Reader.
  std::string_view s_;
  std::size_t at_ = 0;
  std::vector<JsonShape::Member> members_;
};

}  // namespace

std::optional<JsonShape> readStrictJson(std::string_view text) { return Reader(text).read(); }

}  // namespace halvetra
