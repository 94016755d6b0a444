// The one JSON encoder of the process: response bodies, socket events, stored records.
//
// JsonWriter appends into a single std::string, so a record is written field by field in the
// order the code writes them, with no allocation per field. JsonValue() and JsonBody() write a
// free-form boost::json::value with the keys of every object sorted (byte order), so the same
// data always gives the same bytes.
//
// Strings are escaped so that a body is also safe inside HTML: <, >, & become \u003c, \u003e,
// \u0026; U+2028 and U+2029 become \u2028 and \u2029; control characters are escaped (\n, \r,
// \t, \b, \f, else \u00XX); each byte of invalid UTF-8 becomes \ufffd.
//
// Doubles use the shortest text that reads back to the same value: plain decimals from 1e-6
// up to 1e21, exponent form outside ("1e-7", "1e+21"). NaN and the infinities have no JSON
// form and are written as null; producing one is a bug of the caller.
//
// Bodies end with a line feed (TakeBody, JsonBody) unless an exact text is wanted (TakeText,
// JsonText). The writer does not check the nesting it is given beyond a debug assertion that
// every container was closed.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace murlow::core {

namespace detail {

// A writer's text. Chat events are written a few bytes at a time, so the std::string is kept
// at its full size and filled up to a length of its own: an append is a compare and a copy.
class JsonBuffer {
 public:
  void Reserve(std::size_t n) {
    if (n > buf_.size()) buf_.resize(n);
  }
  // Room for `n` more bytes, to be written at once.
  char* Grow(std::size_t n) {
    if (buf_.size() - len_ < n) Expand(n);
    char* p = buf_.data() + len_;
    len_ += n;
    return p;
  }
  void Put(char c) { *Grow(1) = c; }
  void Put(std::string_view s) {
    if (!s.empty()) std::memcpy(Grow(s.size()), s.data(), s.size());
  }
  std::string_view View() const { return {buf_.data(), len_}; }
  // The text; the buffer starts over empty.
  std::string Take();

 private:
  void Expand(std::size_t n);

  std::string buf_;
  std::size_t len_ = 0;
};

}  // namespace detail

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::size_t reserve) { out_.Reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A fragment that is already JSON (a number kept as its source text, a stored record);
  // written as is.
  JsonWriter& Raw(std::string_view json);
  // Free-form data, object keys sorted.
  JsonWriter& JsonValue(const boost::json::value& v);

  // Key(key) then the value, chosen by type: texts, bool, integers, floating point,
  // nullptr, boost::json::value.
  template <class T>
  JsonWriter& Field(std::string_view key, const T& value);
  // Field(key, value) for texts the caller knows need no escaping (JsonPlain), copied without
  // a look at each byte.
  JsonWriter& PlainField(std::string_view key, std::string_view value);

  // The text so far, without the final line feed.
  std::string_view View() const { return out_.View(); }
  // The finished text followed by a line feed; the writer starts over empty.
  std::string TakeBody();
  // The finished text alone; the writer starts over empty.
  std::string TakeText();

 private:
  void Separate() {
    if (comma_) out_.Put(',');
  }
  JsonWriter& Open(char bracket);
  JsonWriter& Close(char bracket);
  // The buffer, ready for the next value to be appended.
  detail::JsonBuffer& NextValue();

  detail::JsonBuffer out_;
  bool comma_ = false;  // a value was written and the next value or key needs a ","
  int depth_ = 0;
};

// `s` as a JSON string literal (quotes included), escaped as described above.
void AppendJsonString(std::string& out, std::string_view s);
// Whether `s` goes between the quotes as it is.
bool JsonPlain(std::string_view s);
// `v` in the shortest round-trip form described above.
void AppendJsonDouble(std::string& out, double v);

// A free-form value, keys sorted, with and without the final line feed.
std::string JsonBody(const boost::json::value& v);
std::string JsonText(const boost::json::value& v);

template <class T>
JsonWriter& JsonWriter::Field(std::string_view key, const T& value) {
  Key(key);
  if constexpr (std::is_same_v<T, bool>) {
    return Bool(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(value);
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return Null();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return JsonValue(value);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>,
                  "Field takes texts, bool, numbers, nullptr or boost::json::value");
    return String(value);
  }
}

}  // namespace murlow::core
