// Strict JSON reading for request bodies, outside answers and stored records.
//
// ParseJson checks the byte cap before looking at the text, then parses exactly one value
// (white space may follow, nothing else) within a nesting limit. Numbers become int64 when
// they are integers that fit, else uint64, else a correctly rounded double; a number too large
// for a double is refused (ErrJsonRange), one too small becomes 0.
//
// ObjectReader decodes a parsed object into a struct in a few lines and refuses members it
// was not asked about:
//
//   ObjectReader r(*body);
//   r.Required("channel", in.channel).Optional("replyTo", in.reply_to)
//       .Required("count", in.count, {.min = 1, .max = 100});
//   if (auto done = r.Finish(); !done) return done.error();
//
// VisitJson is the token-level building block under ParseJson: the same checks, each token
// handed to a JsonVisitor, numbers as their exact source text. Readers with limits of their
// own (token counts, string lengths, numbers kept as text) are written as visitors.
//
// Decisions where JSON leaves room: invalid UTF-8 and escaped lone surrogates are refused; a
// byte order mark is refused; nesting beyond max_depth is refused; integers beyond 64 bits
// become doubles; "-0" reads as the integer 0; a repeated key keeps its last value.
//
// Nesting. The parser descends by recursion, so each reader states the depth its data needs
// and nothing deeper is read; whatever a caller asks, kMaxJsonDepth is never exceeded.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace murlow::core {

inline const Error ErrJsonTooLarge{"JSON text too large"};
inline const Error ErrJsonSyntax{"invalid JSON"};
inline const Error ErrJsonTooDeep{"JSON nested too deeply"};
inline const Error ErrJsonRange{"value out of range"};
inline const Error ErrJsonType{"wrong JSON type"};
inline const Error ErrJsonMissingMember{"missing member"};
inline const Error ErrJsonUnknownMember{"unknown member"};

// Deep enough for any data the system reads, shallow enough for a worker thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

struct JsonLimits {
  std::size_t max_bytes;  // longer texts are refused before parsing
  // Open arrays and objects at once; more than kMaxJsonDepth reads as kMaxJsonDepth. Readers
  // state their own: the default serves those that have not chosen one yet.
  std::size_t max_depth = 64;
};

Result<boost::json::value> ParseJson(std::string_view text, const JsonLimits& limits);

// Receives the tokens of one JSON text in order. Strings and keys arrive whole and unescaped;
// numbers arrive as their source text. A failed result stops the read and is what VisitJson
// returns. Tokens arrive before the whole text is checked (trailing data is found last), so a
// visitor keeps its results provisional until VisitJson succeeds.
class JsonVisitor {
 public:
  virtual ~JsonVisitor() = default;
  virtual Result<void> OnObjectBegin() { return Ok(); }
  virtual Result<void> OnObjectEnd(std::size_t /*members*/) { return Ok(); }
  virtual Result<void> OnArrayBegin() { return Ok(); }
  virtual Result<void> OnArrayEnd(std::size_t /*elements*/) { return Ok(); }
  virtual Result<void> OnKey(std::string_view /*key*/) { return Ok(); }
  virtual Result<void> OnString(std::string_view /*s*/) { return Ok(); }
  virtual Result<void> OnNumber(std::string_view /*text*/) { return Ok(); }
  virtual Result<void> OnBool(bool /*b*/) { return Ok(); }
  virtual Result<void> OnNull() { return Ok(); }
};

Result<void> VisitJson(std::string_view text, const JsonLimits& limits, JsonVisitor& visitor);
// A number's source text as ParseJson reads it: int64 when it fits, else uint64, else a
// double; ErrJsonRange for one too large for a double.
Result<boost::json::value> ReadJsonNumber(std::string_view text);

// Typed reads of one value: ErrJsonType for another kind, ErrJsonRange for an integer that
// does not fit. Integers must be written as integers ("2", not "2.0" or "2e0"); a double
// accepts any number.
Result<void> ReadJson(const boost::json::value& v, std::string& out);
Result<void> ReadJson(const boost::json::value& v, std::int64_t& out);
Result<void> ReadJson(const boost::json::value& v, double& out);
Result<void> ReadJson(const boost::json::value& v, bool& out);
Result<void> ReadJson(const boost::json::value& v, std::vector<std::string>& out);
Result<void> ReadJson(const boost::json::value& v, std::vector<std::int64_t>& out);
Result<void> ReadJson(const boost::json::value& v, const boost::json::array*& out);
Result<void> ReadJson(const boost::json::value& v, const boost::json::object*& out);
// Any value, null included: for members read later or kept as they are.
Result<void> ReadJson(const boost::json::value& v, const boost::json::value*& out);

struct IntRange {
  std::int64_t min;
  std::int64_t max;
};

enum class UnknownMembers { kRefuse, kIgnore };

// Reads the members of one object. The first failure is kept and later reads do nothing;
// Finish() answers it, or refuses the first member that was never asked for (unless
// kIgnore). Errors read `member "name": <sentinel>`. A null member counts as absent for
// Optional and as the wrong type for Required, except for `const boost::json::value*`
// targets, which take null as a value. The reader points into `v`: keep it alive.
class ObjectReader {
 public:
  explicit ObjectReader(const boost::json::value& v,
                        UnknownMembers unknown = UnknownMembers::kRefuse);

  template <class T>
  ObjectReader& Required(std::string_view name, T& out);
  // `out` is left as it is when the member is absent.
  template <class T>
  ObjectReader& Optional(std::string_view name, T& out);
  template <class T>
  ObjectReader& Optional(std::string_view name, std::optional<T>& out);

  ObjectReader& Required(std::string_view name, std::int64_t& out, IntRange range);
  ObjectReader& Optional(std::string_view name, std::int64_t& out, IntRange range);
  ObjectReader& Optional(std::string_view name, std::optional<std::int64_t>& out, IntRange range);

  Result<void> Finish() const;

 private:
  template <class T>
  static constexpr bool kNullIsValue = std::is_same_v<T, const boost::json::value*>;

  // The member, or null when absent; remembers that `name` was asked for.
  const boost::json::value* Lookup(std::string_view name);
  // The member an optional read should read: null after a failure, when absent, or when null
  // and T does not take null.
  template <class T>
  const boost::json::value* ToRead(std::string_view name) {
    if (error_) return nullptr;
    const boost::json::value* v = Lookup(name);
    return v != nullptr && (!v->is_null() || kNullIsValue<T>) ? v : nullptr;
  }
  // Keeps the first failure, named after the member; answers whether `r` succeeded.
  bool Check(std::string_view name, const Result<void>& r);

  const boost::json::object* object_ = nullptr;
  UnknownMembers unknown_;
  std::vector<std::string_view> asked_;
  std::optional<Error> error_;
};

template <class T>
ObjectReader& ObjectReader::Required(std::string_view name, T& out) {
  if (error_) return *this;
  const boost::json::value* v = Lookup(name);
  if (v == nullptr) {
    Check(name, ErrJsonMissingMember);
  } else if (v->is_null() && !kNullIsValue<T>) {
    Check(name, ErrJsonType);
  } else {
    Check(name, ReadJson(*v, out));
  }
  return *this;
}

template <class T>
ObjectReader& ObjectReader::Optional(std::string_view name, T& out) {
  if (const boost::json::value* v = ToRead<T>(name)) Check(name, ReadJson(*v, out));
  return *this;
}

template <class T>
ObjectReader& ObjectReader::Optional(std::string_view name, std::optional<T>& out) {
  if (const boost::json::value* v = ToRead<T>(name)) {
    T value{};
    if (Check(name, ReadJson(*v, value))) out = std::move(value);
  }
  return *this;
}

}  // namespace murlow::core
