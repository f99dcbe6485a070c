#pragma once
// The error value that every operation which can fail returns beside its
// result. Nothing in this program throws across a layer boundary.

#include <string>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when this holds an error, so `if (err)` reads as "if it failed".
  explicit operator bool() const { return failed_; }
  const std::string& text() const { return text_; }

 private:
  bool failed_ = false;
  std::string text_;
};

// A result beside its error; `value` is meaningful only when `err` is empty,
// unless the operation says otherwise.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace platform
