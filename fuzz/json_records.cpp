// Lists read straight from the text: any bytes give exactly what reading a tree of the same
// text member by member gives, records and refusals alike.
#include "core/json_records.hpp"

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"

namespace {

using namespace murlow::core;

// The index of each member here is the index the sink reads, so Has(0) and Text(0) mean "id" and
// Texts(1) means "tags"; reordering this array breaks streamed.
constexpr std::array<JsonMember, 2> kMembers{
    {{"id", JsonField::kText}, {"tags", JsonField::kTexts}}};
// The page's "cursor" sits at index 0, which OnExtra reads.
constexpr std::array<JsonMember, 1> kPageMembers{{{"cursor", JsonField::kText}}};
// Both paths refuse a "data" list longer than this.
constexpr std::size_t kMaxRecords = 3;

// Both paths log records in the same form: "+" and the ID, or "-" when the ID is absent, then
// ",tag" for each tag, then ";". For example, ID "a" with tags x and y gives "+a,x,y;", and no ID
// with no tags gives "-;".
void logRecord(std::string& log, const std::optional<std::string>& id,
               const std::vector<std::string>& tags) {
  log += id ? "+" + *id : "-";
  for (const std::string& tag : tags) log += "," + tag;
  log += ";";
}

class streamed final : public JsonRecordSink {
 public:
  // Anything logged before the list begins is dropped, so the log holds only the records of the
  // list.
  void OnList() override { log.clear(); }
  void OnRecord(const JsonRecord& r) override {
    std::optional<std::string> id;
    if (r.Has(0)) id = std::string(r.Text(0));
    const auto tags = r.Texts(1);
    logRecord(log, id, std::vector<std::string>(tags.begin(), tags.end()));
  }
  void OnExtra(const JsonRecord& r) override { cursor = r.Text(0); }

  std::string log;
  std::string cursor;
};

// The reference path parses the whole tree, reads each entry with ObjectReader while ignoring
// unknown members, and refuses the whole text if any entry or the page fails to finish.
std::optional<std::string> viaTree(std::string_view text, const JsonLimits& limits) {
  auto v = ParseJson(text, limits);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::value* data = v->get_object().if_contains("data");
  if (data == nullptr || !data->is_array() || data->get_array().size() > kMaxRecords) {
    return std::nullopt;
  }
  std::string log;
  for (const boost::json::value& entry : data->get_array()) {
    std::optional<std::string> id;
    std::vector<std::string> tags;
    ObjectReader r(entry, UnknownMembers::kIgnore);
    r.Optional("id", id).Optional("tags", tags);
    if (!r.Finish()) return std::nullopt;
    logRecord(log, id, tags);
  }
  std::string cursor;
  const boost::json::value* page = v->get_object().if_contains("page");
  // An absent or null page leaves the cursor empty, as a missing extra does in the streamed path.
  if (page != nullptr && !page->is_null()) {
    ObjectReader r(*page, UnknownMembers::kIgnore);
    r.Optional("cursor", cursor);
    if (!r.Finish()) return std::nullopt;
  }
  // The result is, for example, "+a,x;-;|next"; an empty cursor and an absent page give the same
  // string.
  return log + "|" + cursor;
}

std::optional<std::string> streaming(std::string_view text, const JsonLimits& limits) {
  streamed sink;
  const JsonRecordShape shape{.list = "data",
                              .max_records = kMaxRecords,
                              .members = kMembers,
                              .extra = "page",
                              .extra_members = kPageMembers};
  // A refusal anywhere discards whatever the sink already logged.
  if (!ReadJsonRecords(text, limits, shape, sink)) return std::nullopt;
  return sink.log + "|" + sink.cursor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A shallow limit of 4 and the full depth are both tried, so the two paths must also agree on
  // when nesting is too deep.
  for (std::size_t depth : {std::size_t{4}, kMaxJsonDepth}) {
    const JsonLimits limits{.max_bytes = text.size(), .max_depth = depth};
    // Any difference, whether a record, a cursor or a refusal, aborts.
    if (streaming(text, limits) != viaTree(text, limits)) std::abort();
  }
  return 0;
}
