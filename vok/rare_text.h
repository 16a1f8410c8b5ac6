#pragma once
// A text held apart, for the fields of records that few of them fill.

#include <memory>
#include <string>

// A text that few entries have (a symbolic link's target), held apart: an empty one costs a
// pointer, not the room of a string in every entry of a large tree. Converts to and from
// std::string.
class RareText {
 public:
  RareText() = default;
  RareText(const std::string& text)  // NOLINT(google-explicit-constructor): used as a string
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(text)) {}
  operator std::string() const { return text_ ? *text_ : std::string(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_ == nullptr; }
  friend bool operator==(const RareText& text, const std::string& other) {
    return text.text_ ? *text.text_ == other : other.empty();
  }
  friend bool operator==(const RareText& text, const RareText& other) { return text == std::string(other); }

 private:
  std::shared_ptr<const std::string> text_;
};
