#include "core/json_records.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace murlow::core {
namespace {

constexpr std::array<JsonMember, 2> kMembers{
    {{"id", JsonField::kText}, {"tags", JsonField::kTexts}}};
constexpr std::array<JsonMember, 1> kPageMembers{{{"cursor", JsonField::kText}}};

// Writes what it is given as "id[tag,tag] id[] | cursor"; "-" marks an absent id.
class Log final : public JsonRecordSink {
 public:
  void OnList() override { records.clear(); }
  void OnRecord(const JsonRecord& r) override {
    records += r.Has(0) ? std::string(r.Text(0)) : "-";
    records += "[";
    for (std::string_view tag : r.Texts(1)) records += std::string(tag) + ",";
    records += "] ";
  }
  void OnExtra(const JsonRecord& r) override { cursor = r.Text(0); }

  std::string records;
  std::string cursor;
};

// The log of a successful read, or nothing when it was refused.
std::optional<std::string> read(const std::string& text, std::size_t depth = 4) {
  Log log;
  const JsonRecordShape shape{.list = "data",
                              .max_records = 2,
                              .members = kMembers,
                              .extra = "page",
                              .extra_members = kPageMembers};
  if (!ReadJsonRecords(text, {.max_bytes = text.size(), .max_depth = depth}, shape, log)) {
    return std::nullopt;
  }
  return log.records + "| " + log.cursor;
}

TEST(JsonRecordsTest, ReadsRecordsAsATreeReadWould) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"a","tags":["x","y"],"skip":{"n":1},"s":[1,true,"x"]},{}],"page":{"cursor":"c"}})",
       "a[x,y,] -[] | c"},
      {R"({"page":null,"n":1.5e3,"data":[]})", "| "},
      {R"({"data":[{"id":"a\u0041","tags":["\n","p\"q"]}]})", "aA[\n,p\"q,] | "},
      // A repeated key keeps its last value, whatever the earlier one was.
      {R"({"data":[{"id":5,"id":"b","tags":[1],"tags":null}]})", "b[] | "},
      {R"({"data":[{"id":"b","id":null}]})", "-[] | "},
      {R"({"data":[1,2,3],"data":[{"id":"c"}]})", "c[] | "},
      {R"({"data":[{"id":"a"}],"data":[]})", "| "},
      {R"({"data":[],"page":{"cursor":"a"},"page":null})", "| "},
      {R"({"data":[],"page":[],"page":{"cursor":"z","cursor":"y"}})", "| y"},
      // Refused: the shape, a member of another type, the bounds, the text.
      {R"([])", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"data":null})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"data":[{"id":"a"}],"data":5})", std::nullopt},
      {R"({"data":[null]})", std::nullopt},
      {R"({"data":[{},{},{}]})", std::nullopt},
      {R"({"data":[{"id":5}]})", std::nullopt},
      {R"({"data":[{"id":["a"]}]})", std::nullopt},
      {R"({"data":[{"id":{}}]})", std::nullopt},
      {R"({"data":[{"tags":"x"}]})", std::nullopt},
      {R"({"data":[{"tags":["x",null]}]})", std::nullopt},
      {R"({"data":[{"tags":[["x"]]}]})", std::nullopt},
      {R"({"data":[{"id":"a","id":7}]})", std::nullopt},
      {R"({"data":[],"page":"next"})", std::nullopt},
      {R"({"data":[],"page":{"cursor":1}})", std::nullopt},
      {R"({"data":[],"n":1e999})", std::nullopt},
      {R"({"data":[{"skip":[[1]]}]})", std::nullopt},  // five deep
      {R"({"data":[]} x)", std::nullopt},
      {R"({"data":[{"id":"a"})", std::nullopt},
      {"{\"data\":[{\"id\":\"\xFF\"}]}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
}

// Texts longer than the parser's buffer arrive in parts, escaped ones unescaped: each member
// keeps its own copy while the record is read.
TEST(JsonRecordsTest, LongAndEscapedTextsKeepTheirOwnCopies) {
  const std::string longText(100000, 'x');
  std::string escaped;
  for (int i = 0; i < 2000; ++i) escaped += R"(\u00e9)";
  std::string want;
  for (int i = 0; i < 2000; ++i) want += "\xC3\xA9";
  const std::string text = R"({"data":[{"id":")" + longText + R"(","tags":[")" + escaped +
                           R"(","\t",")" + longText + R"("]}]})";
  EXPECT_EQ(read(text), longText + "[" + want + ",\t," + longText + ",] | ");
}

// Keys are matched to members by their whole name: names alike in length and first and last
// bytes, an empty name and a shape of very many members are all told apart.
TEST(JsonRecordsTest, MembersAreMatchedByTheirWholeName) {
  struct Case {
    std::vector<std::string> names;
    std::string record;
    std::string want;  // "index=text " for each member present
  };
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back("m" + std::to_string(i));
  const Case cases[] = {
      {{"tags", "tbgs"}, R"({"tbgs":"b","tcgs":"c","tags":"a"})", "0=a 1=b "},
      {{"id", "name"}, R"({"ix":"1","nime":"2","i":"3","name":"4","idd":"5","ID":"6"})", "1=4 "},
      {{"", "a"}, R"({"b":"x","":"e","a":"f"})", "0=e 1=f "},
      {many, R"({"m299":"z","m30":"y","m0":"a","m3000":"x"})", "0=a 30=y 299=z "},
  };
  for (const Case& c : cases) {
    std::vector<JsonMember> members;
    for (const std::string& name : c.names) members.push_back({name, JsonField::kText});
    struct log final : JsonRecordSink {
      void OnRecord(const JsonRecord& r) override {
        for (std::size_t i = 0; i < size; ++i) {
          if (r.Has(i)) text += std::to_string(i) + "=" + std::string(r.Text(i)) + " ";
        }
      }
      std::size_t size = 0;
      std::string text;
    } got;
    got.size = members.size();
    const std::string body = R"({"data":[)" + c.record + "]}";
    ASSERT_TRUE(ReadJsonRecords(body, {.max_bytes = body.size(), .max_depth = 3},
                                {.list = "data", .max_records = 1, .members = members}, got))
        << c.record;
    EXPECT_EQ(got.text, c.want) << c.record;
  }
}

}  // namespace
}  // namespace murlow::core
