/*
 * Reads decoded JSON values into record fields strictly. A null value leaves the target as it was
 * and succeeds. A value of another JSON kind is refused with ErrJsonType. memberError names the
 * failing member, so readObject can report which key a failure came from.
 */
#include "devicesync/record.hpp"

#include <fmt/format.h>

#include <charconv>

namespace murlow::devicesync {

core::Result<void> readField(Value& v, std::string& out) {
  if (v.IsNull()) return core::Ok();
  if (v.kind != Value::Kind::kString) return core::ErrJsonType;
  out = std::move(v.text);
  return core::Ok();
}

core::Result<void> readField(Value& v, std::int64_t& out) {
  if (v.IsNull()) return core::Ok();
  if (v.kind != Value::Kind::kNumber) return core::ErrJsonType;
  // An integer member written with a fraction or exponent is refused as a type error, before any
  // parsing. For example "2.0" and "1e3" are refused even though both are whole numbers.
  if (v.text.find_first_of(".eE") != std::string::npos) return core::ErrJsonType;
  const char* last = v.text.data() + v.text.size();
  const auto r = std::from_chars(v.text.data(), last, out);
  // An out-of-range value is refused, for example "9223372036854775808", which is one past the
  // int64 maximum. So is text that from_chars stops short of consuming.
  if (r.ec != std::errc{} || r.ptr != last) return core::ErrJsonRange;
  return core::Ok();
}

core::Result<void> readField(Value& v, bool& out) {
  if (v.IsNull()) return core::Ok();
  if (v.kind != Value::Kind::kBool) return core::ErrJsonType;
  out = v.boolean;
  return core::Ok();
}

core::Result<void> readObjectValue(Value& v, Value& out) {
  if (!v.IsNull() && !v.IsObject()) return core::ErrJsonType;
  out = std::move(v);
  return core::Ok();
}

core::Result<void> readArrayValue(Value& v, Value& out) {
  if (!v.IsNull() && v.kind != Value::Kind::kArray) return core::ErrJsonType;
  out = std::move(v);
  return core::Ok();
}

core::Error memberError(std::string_view key, const core::Error& cause) {
  return core::Error::Wrap(fmt::format("member \"{}\"", key), cause);
}

}  // namespace murlow::devicesync
