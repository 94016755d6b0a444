// Strict reading of records out of a decoded value, shared by the document, the stored
// record and the change request. Package-internal.
//
// A record member that is null keeps its zero value; a member of the wrong JSON type, an
// integer written with a fraction or exponent, and any member the record does not know are
// refused with the JSON reader's errors, named after the member.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_reader.hpp"
#include "devicesync/value.hpp"

namespace murlow::devicesync {

struct BookmarkMessage;
struct PublicBookmark;
struct Settings;
struct Workspace;
struct Document;

core::Result<void> readField(Value& v, std::string& out);
core::Result<void> readField(Value& v, std::int64_t& out);
core::Result<void> readField(Value& v, bool& out);
// A free-form object: null or an object.
core::Result<void> readObjectValue(Value& v, Value& out);
// A raw list: null or an array of any values.
core::Result<void> readArrayValue(Value& v, Value& out);

// The document's records (defined with the document).
core::Result<void> readField(Value& v, BookmarkMessage& out);
core::Result<void> readField(Value& v, PublicBookmark& out);
core::Result<void> readField(Value& v, Settings& out);
core::Result<void> readField(Value& v, Workspace& out);
core::Result<void> readField(Value& v, Document& out);

core::Error memberError(std::string_view key, const core::Error& cause);

// Calls onMember(key, value) for each member of an object; null reads as an empty record.
// onMember answers ErrJsonUnknownMember for a key it does not know.
template <class F>
core::Result<void> readObject(Value& v, F&& onMember) {
  if (v.IsNull()) return core::Ok();
  if (!v.IsObject()) return core::ErrJsonType;
  for (Member& m : v.members) {
    if (auto r = onMember(std::string_view(m.key), m.value); !r) {
      return memberError(m.key, r.error());
    }
  }
  return core::Ok();
}

template <class T>
core::Result<void> readField(Value& v, std::vector<T>& out) {
  out.clear();
  if (v.IsNull()) return core::Ok();
  if (v.kind != Value::Kind::kArray) return core::ErrJsonType;
  out.resize(v.elements.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (auto r = readField(v.elements[i], out[i]); !r) return r;
  }
  return core::Ok();
}

template <class T>
core::Result<void> readField(Value& v, std::optional<std::vector<T>>& out) {
  out.reset();
  if (v.IsNull()) return core::Ok();
  std::vector<T> list;
  if (auto r = readField(v, list); !r) return r;
  out = std::move(list);
  return core::Ok();
}

}  // namespace murlow::devicesync
