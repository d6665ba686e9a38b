#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvetra {

struct Error;  // log/Error.h: what most results carry when they fail

// What a step that can fail gives back: its value, or why there is none.
// Either converts to it implicitly, so a function returns the one or the
// other as it is; T and E must differ. Here and not in log/, so that the
// lowest layers return it too.
template <typename T, typename E = Error>
class [[nodiscard]] Expected {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, std::remove_cv_t<E>>,
                "a value and an error of one type could not be told apart");

 public:
  // Anything a T can be made of is a value, but an E or an Expected.
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::remove_cvref_t<U>, E> &&
                                        !std::is_same_v<std::remove_cvref_t<U>, Expected>>>
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }

  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Why there is no value; only when !ok().
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  friend bool operator==(const Expected&, const Expected&) = default;

 private:
  std::variant<T, E> state_;
};

// Nothing, or why the step failed.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }

  // Why it failed; only when !ok().
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return *std::move(error_); }

 private:
  std::optional<E> error_;
};

}  // namespace halvetra
