// Typed option values. Every option of the registry holds one Value: it can
// be assigned from text (which may fail with the kind's own error text) and
// rendered back as text. The kinds bind to a storage location, either one
// the caller owns (so that a plain field such as Config::ConfigFile follows
// the option) or one the value owns itself.
//
// Kinds and the texts they accept:
//   StringValue  any text
//   BoolValue    1 t T TRUE true True / 0 f F FALSE false False
//   Int64Value   decimal, 0x/0X hexadecimal, leading-0 octal, optional sign
//   Uint64Value  as Int64Value, without sign
//   StringList   comma-separated pieces, empty pieces dropped; an assignment
//                replaces the whole list and fails with "empty list" when no
//                piece remains
//   Bundle       one of the names of its choice table
// A rejected text leaves the value exactly as it was, whatever the kind, so
// that a source whose text is refused has no effect on the option.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/status.h"

namespace qv::config {

class Bundle;

class Value {
 public:
  virtual ~Value() = default;
  // Assigns the value from text; on failure the value's own error text and
  // the value unchanged.
  virtual Status Set(std::string_view text) = 0;
  // The value rendered as text.
  virtual std::string String() const = 0;
  // A boolean option takes no separate argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // Non-null for bundle options.
  virtual Bundle* AsBundle() { return nullptr; }
  const Bundle* AsBundle() const { return const_cast<Value*>(this)->AsBundle(); }
};

// Storage for a value kind: either the caller's variable or one of its own.
template <class T>
class Bound {
 protected:
  explicit Bound(T* p) : p_(p) {
    if (p_ == nullptr) {
      owned_ = std::make_unique<T>();
      p_ = owned_.get();
    }
  }
  T* p_;

 private:
  std::unique_ptr<T> owned_;
};

class StringValue : public Value, public Bound<std::string> {
 public:
  // `p` must outlive the value; nullptr makes the value own its storage.
  explicit StringValue(std::string* p = nullptr) : Bound(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_; }
  std::string* ptr() const { return p_; }
};

class BoolValue : public Value, public Bound<bool> {
 public:
  explicit BoolValue(bool* p = nullptr) : Bound(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  bool* ptr() const { return p_; }
};

class Int64Value : public Value, public Bound<int64_t> {
 public:
  explicit Int64Value(int64_t* p = nullptr) : Bound(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  int64_t* ptr() const { return p_; }
};

class Uint64Value : public Value, public Bound<uint64_t> {
 public:
  explicit Uint64Value(uint64_t* p = nullptr) : Bound(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  uint64_t* ptr() const { return p_; }
};

class StringList : public Value, public Bound<std::vector<std::string>> {
 public:
  explicit StringList(std::vector<std::string>* p = nullptr) : Bound(p) {}
  Status Set(std::string_view text) override;
  std::string String() const override;
  std::vector<std::string>* ptr() const { return p_; }
};

// A choice among named groups of option assignments. Each entry of a
// choice is "option=text" or a bare "option" (which stands for "true").
// Assigning the bundle only selects the choice; the registry applies the
// options it names with the precedence of the source that chose it.
class Bundle : public Value {
 public:
  using Table = std::map<std::string, std::vector<std::string>>;
  explicit Bundle(Table choices) : choices_(std::move(choices)) {}

  Status Set(std::string_view text) override;
  std::string String() const override { return selected_; }
  Bundle* AsBundle() override { return this; }

  bool isSet() const { return !selected_.empty(); }
  // Option name to text for the selected choice, in entry order (a later
  // entry for the same option wins); nothing when no choice is selected.
  std::optional<std::map<std::string, std::string>> get() const;

 private:
  Table choices_;
  std::string selected_;
};

// Integer readers shared by the kinds and by tests.
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);
Result<bool> ParseBool(std::string_view text);

}  // namespace qv::config
