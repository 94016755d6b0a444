/*
 * Turns JSON text into boost::json values and reads those values into typed fields. ParseJson
 * drives the shared tokenizer with TreeBuilder, which pushes each token onto a value_stack and
 * types every number through ReadJsonNumber, so trees and token-level readers agree on number
 * kinds. The ReadJson overloads convert one value each. ObjectReader chains them over an object's
 * members, keeping the first error and every name asked, so Finish can refuse a member no read
 * named.
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json_visit.hpp"
#include "core/utf8.hpp"

namespace murlow::core {
namespace {

// Builds a boost::json::value from the tokens, with numbers typed as ParseJson promises.
class TreeBuilder final : public JsonVisitor {
 public:
  // value_stack must be reset before the first push; reset with no storage gives the built tree
  // the default memory resource, while temp_ only holds the working entries.
  TreeBuilder() : stack_({}, temp_, sizeof temp_) { stack_.reset(); }

  // No begin hooks are needed: at an end the count says how many entries to pop, so an object of 3
  // members takes the last 3 keys and 3 values pushed.
  Result<void> OnObjectEnd(std::size_t members) override {
    stack_.push_object(members);
    return Ok();
  }
  Result<void> OnArrayEnd(std::size_t elements) override {
    stack_.push_array(elements);
    return Ok();
  }
  Result<void> OnKey(std::string_view key) override {
    stack_.push_key(key);
    return Ok();
  }
  Result<void> OnString(std::string_view s) override {
    stack_.push_string(s);
    return Ok();
  }
  // A number ReadJsonNumber refuses ends the whole parse with its error; otherwise the value's
  // kind picks the push.
  Result<void> OnNumber(std::string_view text) override {
    auto number = ReadJsonNumber(text);
    if (!number) return number.error();
    if (number->is_int64()) {
      stack_.push_int64(number->get_int64());
    } else if (number->is_uint64()) {
      stack_.push_uint64(number->get_uint64());
    } else {
      stack_.push_double(number->get_double());
    }
    return Ok();
  }
  Result<void> OnBool(bool b) override {
    stack_.push_bool(b);
    return Ok();
  }
  Result<void> OnNull() override {
    stack_.push_null();
    return Ok();
  }

  boost::json::value Release() { return stack_.release(); }

 private:
  // Scratch space for the partly built tree, so small documents build without allocating it.
  unsigned char temp_[BOOST_JSON_STACK_BUFFER_SIZE];
  boost::json::value_stack stack_;
};

// Both bounds are inclusive: with a min of 1 and a max of 100, 1 and 100 pass and 0 or 101 give
// ErrJsonRange.
Result<void> InRange(std::int64_t v, IntRange range) {
  return v >= range.min && v <= range.max ? Ok() : ErrJsonRange;
}

}  // namespace

Result<boost::json::value> ReadJsonNumber(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // Only text without fraction or exponent may become an integer, and each try must consume all of
  // it: "18446744073709551615" overflows int64 and reads as uint64, while "18446744073709551616"
  // fails both and falls through to a double.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    std::int64_t i;
    if (const auto r = std::from_chars(first, last, i); r.ec == std::errc{} && r.ptr == last) {
      return boost::json::value(i);
    }
    std::uint64_t u;
    if (const auto r = std::from_chars(first, last, u); r.ec == std::errc{} && r.ptr == last) {
      return boost::json::value(u);
    }
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  // On out of range from_chars leaves d unchanged, and strtod needs a terminated copy; "1e999"
  // becomes infinity and is refused, while "1e-400" keeps strtod's result of 0.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    d = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(d)) return ErrJsonRange;
  } else if (r.ec != std::errc{} || r.ptr != last) {
    return ErrJsonSyntax;
  }
  return boost::json::value(d);
}

Result<void> VisitJson(std::string_view text, const JsonLimits& limits, JsonVisitor& visitor) {
  return detail::VisitJsonWith(text, limits, visitor);
}

Result<boost::json::value> ParseJson(std::string_view text, const JsonLimits& limits) {
  TreeBuilder builder;
  // The tree is released only when the whole text passed, since tokens arrive before trailing data
  // is checked.
  if (auto r = VisitJson(text, limits, builder); !r) return r.error();
  return builder.Release();
}

Result<void> ReadJson(const boost::json::value& v, std::string& out) {
  if (!v.is_string()) return ErrJsonType;
  out.assign(v.get_string().data(), v.get_string().size());
  return Ok();
}

Result<void> ReadJson(const boost::json::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  // ParseJson makes uint64 only above int64's range, and doubles of integers beyond 64 bits.
  if (v.is_uint64()) return ErrJsonRange;
  // A double reaches here only when written with a fraction or exponent or beyond 64 bits: "1e30"
  // is out of range, while "2.0" or "1.5" is the wrong type.
  if (v.is_double() && std::fabs(v.get_double()) >= 0x1p63) return ErrJsonRange;
  return ErrJsonType;
}

Result<void> ReadJson(const boost::json::value& v, double& out) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      out = v.get_double();
      return Ok();
    case boost::json::kind::int64:
      out = static_cast<double>(v.get_int64());
      return Ok();
    case boost::json::kind::uint64:
      out = static_cast<double>(v.get_uint64());
      return Ok();
    default:
      return ErrJsonType;
  }
}

Result<void> ReadJson(const boost::json::value& v, bool& out) {
  if (!v.is_bool()) return ErrJsonType;
  out = v.get_bool();
  return Ok();
}

Result<void> ReadJson(const boost::json::value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return ErrJsonType;
  // out is cleared and filled in order, so after a failing element it holds the elements before
  // it.
  out.clear();
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    if (!e.is_string()) return ErrJsonType;
    out.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return Ok();
}

Result<void> ReadJson(const boost::json::value& v, std::vector<std::int64_t>& out) {
  if (!v.is_array()) return ErrJsonType;
  out.clear();
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    std::int64_t i = 0;
    // Each element follows the int64 rules, so [1, 2.5] fails with ErrJsonType and [1, 1e30] with
    // ErrJsonRange.
    if (auto r = ReadJson(e, i); !r) return r;
    out.push_back(i);
  }
  return Ok();
}

Result<void> ReadJson(const boost::json::value& v, const boost::json::array*& out) {
  out = v.if_array();
  return out != nullptr ? Ok() : ErrJsonType;
}

Result<void> ReadJson(const boost::json::value& v, const boost::json::object*& out) {
  out = v.if_object();
  return out != nullptr ? Ok() : ErrJsonType;
}

Result<void> ReadJson(const boost::json::value& v, const boost::json::value*& out) {
  out = &v;
  return Ok();
}

// For a non-object error_ is set at once, so every later read returns early and object_ is never
// dereferenced while null.
ObjectReader::ObjectReader(const boost::json::value& v, UnknownMembers unknown)
    : object_(v.if_object()), unknown_(unknown) {
  if (object_ == nullptr) error_ = ErrJsonType;
}

// asked_ keeps views of the caller's names, so those names must stay alive until Finish.
const boost::json::value* ObjectReader::Lookup(std::string_view name) {
  asked_.push_back(name);
  return object_->if_contains(name);
}

bool ObjectReader::Check(std::string_view name, const Result<void>& r) {
  if (r) return true;
  // Only the first failure is kept; a later failing Check still answers false but leaves error_
  // alone.
  if (!error_) error_ = Error::Wrap(fmt::format("member \"{}\"", name), r.error());
  return false;
}

// Reads into a local so out changes only for a present integer inside the range: "count": 0 with
// range 1 to 100 fails as member "count": value out of range.
ObjectReader& ObjectReader::Required(std::string_view name, std::int64_t& out, IntRange range) {
  std::int64_t v = 0;
  if (error_) return *this;
  Required(name, v);
  if (!error_ && Check(name, InRange(v, range))) out = v;
  return *this;
}

ObjectReader& ObjectReader::Optional(std::string_view name, std::int64_t& out, IntRange range) {
  std::optional<std::int64_t> v;
  Optional(name, v, range);
  if (v) out = *v;
  return *this;
}

ObjectReader& ObjectReader::Optional(std::string_view name, std::optional<std::int64_t>& out,
                                     IntRange range) {
  if (const boost::json::value* v = ToRead<std::int64_t>(name)) {
    std::int64_t i = 0;
    if (Check(name, ReadJson(*v, i)) && Check(name, InRange(i, range))) out = i;
  }
  return *this;
}

// A kept failure wins over unknown members; with kRefuse the object's keys are checked in order
// against every name asked, and the first unnamed one is the error.
Result<void> ObjectReader::Finish() const {
  if (error_) return *error_;
  if (unknown_ == UnknownMembers::kIgnore) return Ok();
  for (const auto& kv : *object_) {
    const std::string_view key = kv.key();
    if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) {
      // The name comes from outside: keep the error text short.
      return Error::Wrap(fmt::format("member \"{}\"", CutCodePoints(key, 64)),
                         ErrJsonUnknownMember);
    }
  }
  return Ok();
}

}  // namespace murlow::core
