// Reads the common shape of outside list answers straight from the text, without building a
// tree: {"<list>": [record, ...], "<extra>": record, other members}.
//
// It accepts and refuses exactly what ParseJson followed by ObjectReader(kIgnore) would: the
// same byte and depth limits, exactly one value, numbers too large for a double refused, a
// repeated key keeping its last value. The top value is an object holding the list member as
// an array of at most `max_records` objects; the extra member is absent, null or an object.
// Of each record only the named members are read, each a text or a list of texts; null reads
// as absent, another type refuses the whole answer. Everything else is skipped whatever it holds.
//
// Records reach the sink as they are read, so they stay provisional until the read succeeds:
// a repeated list member starts over (OnList), a repeated extra member is delivered again.
//
//   constexpr std::array<JsonMember, 2> kMembers{{{"id", JsonField::kText},
//                                                 {"tags", JsonField::kTexts}}};
//   ReadJsonRecords(body, limits, {.list = "data", .max_records = 100, .members = kMembers}, sink);
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_reader.hpp"

namespace murlow::core {

enum class JsonField { kText, kTexts };

struct JsonMember {
  std::string_view name;
  JsonField kind;
};

struct JsonRecordShape {
  std::string_view list;
  std::size_t max_records = 0;
  std::span<const JsonMember> members;
  std::string_view extra{};  // none when empty
  std::span<const JsonMember> extra_members{};
};

// One record as read, its members by their index in the shape. Views last until the sink's
// call returns.
class JsonRecord {
 public:
  bool Has(std::size_t member) const { return slots_[member].state != held::kAbsent; }
  // "" when absent or of the other kind.
  std::string_view Text(std::size_t member) const {
    const slot& s = slots_[member];
    return s.state == held::kText ? views_[s.first] : std::string_view();
  }
  // Empty when absent or of the other kind.
  std::span<const std::string_view> Texts(std::size_t member) const {
    const slot& s = slots_[member];
    if (s.state != held::kTexts) return {};
    return std::span<const std::string_view>(views_).subspan(s.first, s.count);
  }

 private:
  friend class recordBuilder;
  enum class held { kAbsent, kText, kTexts, kWrong };
  struct slot {
    held state = held::kAbsent;
    std::size_t first = 0;  // into views_
    std::size_t count = 0;
  };
  std::vector<slot> slots_;
  std::vector<std::string_view> views_;
};

class JsonRecordSink {
 public:
  virtual ~JsonRecordSink() = default;
  // The list member begins; records delivered before belong to an earlier, repeated one.
  virtual void OnList() {}
  virtual void OnRecord(const JsonRecord& record) = 0;
  // The extra member; null delivers a record with every member absent.
  virtual void OnExtra(const JsonRecord& /*record*/) {}
};

Result<void> ReadJsonRecords(std::string_view text, const JsonLimits& limits,
                             const JsonRecordShape& shape, JsonRecordSink& sink);

}  // namespace murlow::core
