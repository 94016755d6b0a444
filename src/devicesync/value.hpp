// Free-form JSON as the sync document holds it: the display, extras and preferences objects
// and the raw reader lists of workspaces.
//
// Numbers keep their source text so that a stored document is written back byte for byte.
// Object members are sorted by key with unique keys (a repeated key keeps its last value),
// which is also the canonical order of the encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_writer.hpp"

namespace murlow::devicesync {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;             // a string's contents or a number's source text
  std::vector<Value> elements;  // array
  std::vector<Member> members;  // object

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsObject() const { return kind == Kind::kObject; }
  // The member named `key` of an object, or nullptr.
  const Value* Find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

inline const core::Error ErrOneValue{"one JSON value required"};

// Exactly one JSON value (white space around it allowed); anything after it fails with
// ErrOneValue, other faults with the JSON reader's own error. `max_depth` bounds nesting.
core::Result<Value> parseValue(std::string_view data, std::size_t max_depth);

// Objects in key order, numbers as received.
void writeValue(core::JsonWriter& w, const Value& v);

}  // namespace murlow::devicesync
