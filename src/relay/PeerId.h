#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace halvetra {

inline constexpr std::size_t kPeerIdLength = 16;

// The id the relay gives a session at admission: 96 bits from the kernel's
// random source, written as 16 characters of base64url ([A-Za-z0-9_-]), so
// ids stay apart across every relay on one backplane without asking any.
class PeerId {
 public:
  // Zero bytes, not an id parse() accepts: only a place to assign one to.
  PeerId() = default;

  static PeerId random();
  // Exactly kPeerIdLength characters of [A-Za-z0-9_-]; nullopt otherwise.
  static std::optional<PeerId> parse(std::string_view text);

  std::string_view text() const { return {text_.data(), text_.size()}; }

  friend bool operator==(const PeerId&, const PeerId&) = default;

 private:
  std::array<char, kPeerIdLength> text_{};
};

}  // namespace halvetra

template <>
struct std::hash<halvetra::PeerId> {
  std::size_t operator()(const halvetra::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(id.text());
  }
};
