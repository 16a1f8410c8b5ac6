#pragma once
// A text of fixed capacity that never allocates: storing or appending more than the
// capacity keeps the first characters, which is how the tools cut names and messages.

#include <cstddef>
#include <cstring>

template <size_t Capacity>
struct BoundedString {
  char text[Capacity + 1] = {};
  size_t length = 0;

  // Builds the string from a NUL-terminated text, cut to the capacity.
  BoundedString(const char* initial = "") { Assign(initial); }

  // Replaces the contents with the first bytes of the given text.
  void Assign(const char* source) {
    length = 0;
    text[0] = '\0';
    Append(source);
  }

  // Appends as much of the given bytes as still fits.
  void Append(const char* source, size_t count) {
    const size_t room = Capacity - length;
    if (count > room) count = room;
    std::memcpy(text + length, source, count);
    length += count;
    text[length] = '\0';
  }

  // Appends as much of the NUL-terminated text as still fits.
  void Append(const char* source) { Append(source, std::strlen(source)); }

  // Keeps at most the first `count` characters.
  void CutTo(size_t count) {
    if (count < length) {
      length = count;
      text[length] = '\0';
    }
  }

  const char* c_str() const { return text; }
};

// The system's general text: names, arguments and messages of at most 255 characters.
using Str255 = BoundedString<255>;
