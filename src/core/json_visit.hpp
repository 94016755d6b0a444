// VisitJson for a visitor whose type is known where it is called: a final visitor's calls are
// then direct and inline into the parser, which long list readers feel per token. Include it
// only where that matters: it brings in the whole parser.
#pragma once

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"

namespace murlow::core::detail {

// Adapts basic_parser's callbacks to a visitor: joins the parts of long or escaped strings and
// of numbers, and stops the parse on the visitor's first failure.
template <class Visitor>
class JsonHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit JsonHandler(Visitor& visitor) : visitor_(visitor) {}

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t& ec) { return Pass(visitor_.OnArrayBegin(), ec); }
  bool on_array_end(std::size_t n, ec_t& ec) { return Pass(visitor_.OnArrayEnd(n), ec); }
  bool on_object_begin(ec_t& ec) { return Pass(visitor_.OnObjectBegin(), ec); }
  bool on_object_end(std::size_t n, ec_t& ec) { return Pass(visitor_.OnObjectEnd(n), ec); }
  bool on_string_part(sv_t s, std::size_t, ec_t&) { return Part(s); }
  bool on_string(sv_t s, std::size_t, ec_t& ec) { return Pass(visitor_.OnString(Whole(s)), ec); }
  bool on_key_part(sv_t s, std::size_t, ec_t&) { return Part(s); }
  bool on_key(sv_t s, std::size_t, ec_t& ec) { return Pass(visitor_.OnKey(Whole(s)), ec); }
  bool on_number_part(sv_t s, ec_t&) { return Part(s); }
  bool on_int64(std::int64_t, sv_t s, ec_t& ec) { return Number(s, ec); }
  bool on_uint64(std::uint64_t, sv_t s, ec_t& ec) { return Number(s, ec); }
  bool on_double(double, sv_t s, ec_t& ec) { return Number(s, ec); }
  bool on_bool(bool b, ec_t& ec) { return Pass(visitor_.OnBool(b), ec); }
  bool on_null(ec_t& ec) { return Pass(visitor_.OnNull(), ec); }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  const std::optional<Error>& failure() const { return failure_; }

 private:
  bool Part(sv_t s) {
    pending_.append(s.data(), s.size());
    return true;
  }
  std::string_view Whole(sv_t last) {
    if (pending_.empty()) return last;
    pending_.append(last.data(), last.size());
    return pending_;
  }
  bool Number(sv_t s, ec_t& ec) { return Pass(visitor_.OnNumber(Whole(s)), ec); }
  bool Pass(const Result<void>& r, ec_t& ec) {
    pending_.clear();
    if (r) return true;
    failure_ = r.error();
    ec = boost::json::error::exception;
    return false;
  }

  Visitor& visitor_;
  std::string pending_;
  std::optional<Error> failure_;
};

template <class Visitor>
Result<void> VisitJsonWith(std::string_view text, const JsonLimits& limits, Visitor& visitor) {
  if (text.size() > limits.max_bytes) return ErrJsonTooLarge;
  boost::json::parse_options options;
  options.max_depth = std::min(limits.max_depth, kMaxJsonDepth);
  boost::json::basic_parser<JsonHandler<Visitor>> parser(options, visitor);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().failure()) return *parser.handler().failure();
  if (ec == boost::json::error::too_deep) return ErrJsonTooDeep;
  if (ec || used != text.size()) return ErrJsonSyntax;
  return Ok();
}

}  // namespace murlow::core::detail
