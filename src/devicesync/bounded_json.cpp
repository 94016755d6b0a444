// The structural scan of a document from outside, run before anything is decoded so that a
// hostile body costs one pass with a stack of at most 16 entries and builds nothing.
#include <boost/json/basic_parser_impl.hpp>
#include <optional>

#include "core/json_reader.hpp"
#include "devicesync/document.hpp"

namespace murlow::devicesync {
namespace {

// Strings and keys are judged by their whole length in bytes as the parser reports it on
// completion, so a string of exactly 16,000 bytes passes and one of 16,001 fails.
constexpr std::size_t kMaxString = 16'000;
constexpr std::size_t kMaxObjectCount = 256;  // keys and values: 128 members
constexpr std::size_t kMaxArrayCount = 200;

// A handler for boost::json::basic_parser that keeps no values. It only counts tokens and the
// entries of each open container, in a fixed stack of kScanDepth entries, and records the first
// limit broken.
class scanHandler {
 public:
  explicit scanHandler(std::size_t max_tokens) : max_tokens_(max_tokens) {}

  // Setting the parser's own size limits to the largest value leaves every size decision to this
  // handler's counters.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t& ec) { return open(true, ec); }
  bool on_object_end(std::size_t, ec_t& ec) { return close(ec); }
  bool on_array_begin(ec_t& ec) { return open(false, ec); }
  bool on_array_end(std::size_t, ec_t& ec) { return close(ec); }
  // Partial strings, keys and numbers are accepted as they stream; only the completed token is
  // counted and measured.
  bool on_string_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_string(sv_t, std::size_t n, ec_t& ec) { return scalar(n, ec); }
  bool on_key_part(sv_t, std::size_t, ec_t&) { return true; }
  bool on_key(sv_t, std::size_t n, ec_t& ec) { return scalar(n, ec); }
  bool on_number_part(sv_t, ec_t&) { return true; }
  // Numbers, booleans and null are passed size 0, so they count as tokens and entries but can
  // never break the string limit.
  bool on_int64(std::int64_t, sv_t, ec_t& ec) { return scalar(0, ec); }
  bool on_uint64(std::uint64_t, sv_t, ec_t& ec) { return scalar(0, ec); }
  bool on_double(double, sv_t, ec_t& ec) { return scalar(0, ec); }
  bool on_bool(bool, ec_t& ec) { return scalar(0, ec); }
  bool on_null(ec_t& ec) { return scalar(0, ec); }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  const std::optional<core::Error>& failure() const { return failure_; }

 private:
  struct container {
    bool object;
    std::size_t count;
  };

  // ec only carries a generic code to stop the parser; the specific error stays in failure_, which
  // boundedJSON reads before it looks at ec.
  bool fail(const core::Error& e, ec_t& ec) {
    failure_ = e;
    ec = boost::json::error::exception;
    return false;
  }
  // Every begin, end, key and scalar costs one token. For example, {"a":1} costs four: begin, key,
  // value, end.
  bool counted(ec_t& ec) {
    if (++tokens_ > max_tokens_) return fail(ErrTokenLimit, ec);
    return true;
  }
  // The innermost open container, checked after every token.
  bool checked(ec_t& ec) {
    if (depth_ == 0) return true;
    const container& c = stack_[depth_ - 1];
    if (c.count > (c.object ? kMaxObjectCount : kMaxArrayCount)) {
      return fail(ErrCollectionLimit, ec);
    }
    return true;
  }
  // A key counts as an entry of its object just as a value does, which is why the object limit of
  // 256 means 128 members.
  bool scalar(std::size_t size, ec_t& ec) {
    if (!counted(ec)) return false;
    if (size > kMaxString) return fail(ErrStringLimit, ec);
    if (depth_ > 0) ++stack_[depth_ - 1].count;
    return checked(ec);
  }
  // The new container first counts as an entry of its parent. With 16 already open, the 17th fails
  // here before stack_ would be written past its end.
  bool open(bool object, ec_t& ec) {
    if (!counted(ec)) return false;
    if (depth_ > 0) ++stack_[depth_ - 1].count;
    if (depth_ == kScanDepth) return fail(ErrDepthLimit, ec);
    stack_[depth_++] = container{object, 0};
    return checked(ec);
  }
  // Closing drops the inner count and re-checks the parent, which has not changed since the child
  // opened.
  bool close(ec_t& ec) {
    if (!counted(ec)) return false;
    --depth_;
    return checked(ec);
  }

  std::size_t max_tokens_;
  std::size_t tokens_ = 0;
  container stack_[kScanDepth];
  std::size_t depth_ = 0;
  std::optional<core::Error> failure_;
};

bool whiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

core::Result<void> boundedJSON(std::string_view data, std::size_t max_tokens) {
  boost::json::parse_options options;
  options.max_depth = kScanDepth + 1;  // our own limit answers first
  boost::json::basic_parser<scanHandler> parser(options, max_tokens);
  std::size_t pos = 0;
  // Values one after another, as a token stream reads them.
  while (true) {
    while (pos < data.size() && whiteSpace(data[pos])) ++pos;
    if (pos == data.size()) return core::Ok();
    // The handler lives as long as the parser, so tokens_ keeps adding up across values, and the
    // token budget covers the whole stream rather than each value.
    parser.reset();
    boost::system::error_code ec;
    // With more set to false, the parser reads one complete value and returns how many bytes it
    // consumed. With "[1] [2]", the first pass consumes the first value and the loop then scans
    // "[2]".
    const std::size_t used = parser.write_some(false, data.data() + pos, data.size() - pos, ec);
    // The handler's error is checked first, because the parser's ec only says that a handler
    // stopped it.
    if (parser.handler().failure()) return *parser.handler().failure();
    if (ec || !parser.done()) return core::ErrJsonSyntax;
    // A pass that consumes nothing would loop forever on the same position.
    if (used == 0) return core::ErrJsonSyntax;
    pos += used;
  }
}

}  // namespace murlow::devicesync
