// Errors as values. A Status is either ok or carries the message text that
// the caller shows or passes on ("open /var/log/x.log: permission denied").
// Result<T> is a value or a non-ok Status. Both are cheap to move and are
// marked [[nodiscard]] so that a dropped failure is a compile error.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv::kit {

class [[nodiscard]] Status {
 public:
  Status() = default;  // ok

  static Status Ok() { return Status(); }
  static Status Error(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }

  bool ok() const { return !failed_; }
  // The message text; empty for ok.
  const std::string& message() const { return message_; }

  // Returns a copy whose message is prefix + ": " + message (ok stays ok).
  Status Wrap(std::string_view prefix) const {
    if (ok()) return *this;
    return Error(std::string(prefix) + ": " + message_);
  }

  friend bool operator==(const Status& a, const Status& b) {
    return a.failed_ == b.failed_ && a.message_ == b.message_;
  }

 private:
  bool failed_ = false;
  std::string message_;
};

inline Status Error(std::string message) { return Status::Error(std::move(message)); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Status status) : v_(std::in_place_index<1>, std::move(status)) {  // NOLINT
    assert(!std::get<1>(v_).ok() && "Result built from an ok Status");
  }

  bool ok() const { return v_.index() == 0; }
  // The failure; an ok Status when the result holds a value.
  Status status() const { return ok() ? Status() : std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace qv::kit

namespace qv {
using kit::Result;
using kit::Status;
}  // namespace qv
