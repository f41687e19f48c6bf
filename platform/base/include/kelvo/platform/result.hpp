// Result<T>: a value or an error text, for operations whose failures are reported as texts.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvo {

struct Error {
  std::string text;
};
inline Error make_error(std::string text) {
  return Error{std::move(text)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  // Choosing the alternative by index keeps value and error apart even for Result<std::string>,
  // where both alternatives have the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}   // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e.text)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  // Test ok() first: std::get throws std::bad_variant_access when the result holds an error.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // On a success this throws std::bad_variant_access, whereas Result<void> gives an empty text.
  const std::string& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

// void cannot be a variant alternative, so success is a flag here, and a default-constructed
// result is a success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  // ok_ has to be cleared explicitly, since its default is true and an error with an empty text is
  // still a failure.
  Result(Error e) : err_(std::move(e.text)), ok_(false) {}  // NOLINT(google-explicit-constructor)
  bool ok() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  const std::string& error() const { return err_; }

 private:
  std::string err_;
  bool ok_ = true;
};

}  // namespace kelvo
