// Go-like text formatting for log lines and messages.
//
//   fmt::Sprintf("will send %s profile every %v", kind, interval);
//   fmt::Sprintln("error sending", kind, "profile:", status);   // blanks, "\n"
//   fmt::Sprint("a", 1, 2, "b");                               // "a1 2b"
//
// Verbs: %s %v (default text form), %d (decimal), %t (true/false), %q
// (double-quoted with backslash escapes), %x (hexadecimal), %% (a literal
// percent). Flags "-" (left-justify), "0" (zero padding), "+" and " "
// (sign), "#" (0x prefix), then a width and a ".precision", as in %-30s %5d
// %02d %.3s. Any other verb, or a verb applied to a value of the wrong
// kind, prints the value's default form; a missing operand prints
// "%!d(MISSING)", unused operands are appended as "%!(EXTRA type=value)".
//
// Operands: text (const char*, std::string, std::string_view, char), bool,
// any integer or enum, float and double, std::chrono durations (printed as
// FormatDuration by %v and %s), std::vector of any of these (%v: "[a b]"),
// qv::Status (its message, "<nil>" when ok), std::filesystem::path and any
// type with a `std::string String() const` member.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/kit/status.h"

namespace qv::fmt {

// The compact form of a duration: "1h0m0s", "1m30s", "1.5s", "250ms",
// "1.5us", "10ns", "0s", "-2s". Microseconds are written "us", in plain
// ASCII like every other unit, so that a log line stays ASCII.
std::string FormatDuration(std::chrono::nanoseconds d);

// Double-quoted with backslash escapes for quotes, backslashes, control
// characters and invalid UTF-8 ("a\"b\n" -> "\"a\\\"b\\n\"").
std::string Quote(std::string_view s);

// One operand, captured at the call site. Text operands are referenced, not
// copied: an Arg lives only for the duration of one formatting call.
class Arg {
 public:
  enum class Kind : uint8_t { kText, kBool, kInt, kUint, kFloat, kDuration, kList, kStringer };

  static Arg Text(std::string_view s) {
    Arg a(Kind::kText, "string");
    a.text_ = s;
    return a;
  }
  static Arg Owned(std::string s, const char* type_name) {
    Arg a(Kind::kStringer, type_name);
    a.owned_ = std::move(s);
    return a;
  }
  static Arg Bool(bool b) {
    Arg a(Kind::kBool, "bool");
    a.u_ = b ? 1 : 0;
    return a;
  }
  static Arg Int(int64_t v, const char* type_name) {
    Arg a(Kind::kInt, type_name);
    a.i_ = v;
    return a;
  }
  static Arg Uint(uint64_t v, const char* type_name) {
    Arg a(Kind::kUint, type_name);
    a.u_ = v;
    return a;
  }
  static Arg Float(double v, bool single) {
    Arg a(Kind::kFloat, single ? "float32" : "float64");
    a.f_ = v;
    a.single_ = single;
    return a;
  }
  static Arg Duration(std::chrono::nanoseconds d) {
    Arg a(Kind::kDuration, "time.Duration");
    a.i_ = d.count();
    return a;
  }
  static Arg List(std::vector<std::string> items) {
    Arg a(Kind::kList, "list");
    a.list_ = std::move(items);
    return a;
  }

  Kind kind() const { return kind_; }
  const char* type_name() const { return type_name_; }
  std::string_view text() const { return kind_ == Kind::kStringer ? owned_ : text_; }
  bool boolean() const { return u_ != 0; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool single() const { return single_; }
  const std::vector<std::string>& list() const { return list_; }

 private:
  Arg(Kind k, const char* type_name) : kind_(k), type_name_(type_name) {}

  Kind kind_;
  bool single_ = false;
  const char* type_name_;
  std::string_view text_;
  std::string owned_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::vector<std::string> list_;
};

std::string SprintfArgs(std::string_view format, const Arg* args, std::size_t n);
std::string SprintArgs(const Arg* args, std::size_t n);
std::string SprintlnArgs(const Arg* args, std::size_t n);
// The default (%v) text of one operand.
std::string ValueText(const Arg& a);

namespace detail {

template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
const char* IntTypeName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  if constexpr (std::is_same_v<T, unsigned>) return "uint";
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }
}

}  // namespace detail

template <class T>
Arg ToArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Arg::Bool(v);
  } else if constexpr (std::is_same_v<D, char>) {
    return Arg::Text(std::string_view(&v, 1));
  } else if constexpr (std::is_enum_v<D>) {
    return ToArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Arg::Int(static_cast<int64_t>(v), detail::IntTypeName<D>());
  } else if constexpr (std::is_integral_v<D>) {
    return Arg::Uint(static_cast<uint64_t>(v), detail::IntTypeName<D>());
  } else if constexpr (std::is_floating_point_v<D>) {
    return Arg::Float(static_cast<double>(v), std::is_same_v<D, float>);
  } else if constexpr (std::is_pointer_v<D> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>) {
    return v == nullptr ? Arg::Text("<nil>") : Arg::Text(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Arg::Text(std::string_view(v));
  } else if constexpr (detail::IsDuration<D>::value) {
    return Arg::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (std::is_same_v<D, kit::Status>) {
    return Arg::Owned(v.ok() ? std::string("<nil>") : v.message(), "error");
  } else if constexpr (std::is_same_v<D, std::filesystem::path>) {
    return Arg::Owned(v.string(), "string");
  } else if constexpr (detail::HasString<D>) {
    return Arg::Owned(std::string(v.String()), "stringer");
  } else if constexpr (detail::IsVector<D>::value) {
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(ValueText(ToArg(item)));
    return Arg::List(std::move(items));
  } else {
    static_assert(detail::kAlwaysFalse<D>, "qv::fmt: unsupported operand type");
  }
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<Arg, sizeof...(A)> a{ToArg(args)...};
  return SprintfArgs(format, a.data(), a.size());
}

// Operands joined, with a blank between two neighbours when neither is text.
template <class... A>
std::string Sprint(const A&... args) {
  std::array<Arg, sizeof...(A)> a{ToArg(args)...};
  return SprintArgs(a.data(), a.size());
}

// Operands joined by single blanks, followed by "\n".
template <class... A>
std::string Sprintln(const A&... args) {
  std::array<Arg, sizeof...(A)> a{ToArg(args)...};
  return SprintlnArgs(a.data(), a.size());
}

}  // namespace qv::fmt
