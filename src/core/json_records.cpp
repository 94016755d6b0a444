/*
 * Reads a JSON answer that is a top-level object holding a list of records and optionally one
 * extra object, handing each record to a sink as it is read. recordVisitor follows the tokens with
 * a small place machine, finds member names through memberTable and skips unneeded values whole by
 * counting open containers. recordBuilder gathers each record's texts as views into the answer
 * where possible and as reused copies otherwise. A record with a member of the wrong kind is
 * withheld, and list_ and the other flags decide the outcome once the text has been read to its
 * end.
 */
#include "core/json_records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>

#include "core/json_visit.hpp"

namespace murlow::core {

// Fills one JsonRecord. Texts that lie whole in the answer are viewed where they are; the
// others (escaped, or joined from parts) are copied into buffers kept from record to record
// (a deque: its strings never move), so a long list reads without an allocation per member.
class recordBuilder {
 public:
  explicit recordBuilder(std::string_view text) : text_(text) {}

  // Copy buffers are reused from here, so copied views from the previous record are no longer
  // valid: a sink must copy any text it keeps past its call.
  void Start(std::size_t members) {
    copied_ = 0;
    record_.views_.clear();
    record_.slots_.assign(members, {});
  }
  void SetText(std::size_t member, std::string_view s) {
    record_.slots_[member] = {
        .state = JsonRecord::held::kText, .first = record_.views_.size(), .count = 1};
    add(s);
  }
  // Items are appended back to back from first, since nothing else adds views while the array is
  // open.
  void StartTexts(std::size_t member) {
    record_.slots_[member] = {.state = JsonRecord::held::kTexts, .first = record_.views_.size()};
  }
  void AddItem(std::size_t member, std::string_view s) {
    JsonRecord::slot& x = record_.slots_[member];
    // Once a wrong item has marked the slot, later items are dropped: ["a", 1, "b"] keeps one view
    // and ends kWrong.
    if (x.state != JsonRecord::held::kTexts) return;
    add(s);
    ++x.count;
  }
  void SetAbsent(std::size_t member) { record_.slots_[member] = {}; }
  void SetWrong(std::size_t member) {
    record_.slots_[member] = {.state = JsonRecord::held::kWrong};
  }
  bool Wrong() const {
    return std::any_of(record_.slots_.begin(), record_.slots_.end(), [](const JsonRecord::slot& s) {
      return s.state == JsonRecord::held::kWrong;
    });
  }
  const JsonRecord& Record() const { return record_; }

 private:
  // std::less orders pointers from unrelated buffers, which plain < does not promise. A view
  // wholly within text_ is kept; any other is copied into the next reused buffer, a new one being
  // added only when all are in use.
  void add(std::string_view s) {
    const std::less<const char*> before;
    if (before(s.data(), text_.data()) ||
        before(text_.data() + text_.size(), s.data() + s.size())) {
      if (copied_ == copies_.size()) copies_.emplace_back();
      s = copies_[copied_++].assign(s);
    }
    record_.views_.push_back(s);
  }

  std::string_view text_;
  JsonRecord record_;
  std::deque<std::string> copies_;
  std::size_t copied_ = 0;  // in use by this record
};

namespace {

// Member names are a few bytes long: a plain loop beats a call to memcmp per key.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Finds a key among a record's few member names with one table look-up and one compare: a
// page of records hands over every key of every record, most of them not asked for.
class memberTable {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // A slot holds a member's index and kEmpty marks it free, so an index of 255 or more, or two
  // names in one slot, switches to linear search, which returns the first of duplicate names.
  // Otherwise a free slot answers kNone without a compare.
  explicit memberTable(std::span<const JsonMember> members) : members_(members) {
    slots_.fill(kEmpty);
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::uint8_t& slot = slots_[hash(members[i].name)];
      // Shapes name a handful of members; on a shared slot (or too many) search them all.
      if (slot != kEmpty || i >= kEmpty) linear_ = true;
      slot = static_cast<std::uint8_t>(i);
    }
  }

  std::size_t Find(std::string_view key) const {
    if (linear_) {
      const auto found = std::find_if(members_.begin(), members_.end(),
                                      [&](const JsonMember& m) { return sameName(m.name, key); });
      return found == members_.end() ? kNone : static_cast<std::size_t>(found - members_.begin());
    }
    const std::uint8_t slot = slots_[hash(key)];
    return slot != kEmpty && sameName(members_[slot].name, key) ? slot : kNone;
  }

 private:
  static constexpr std::uint8_t kEmpty = 0xff;

  // Uses length, first and last byte only: "id" gives (14 + 105·3 + 100) % 64 = 429 % 64 = 45, and
  // "name" gives (28 + 330 + 101) % 64 = 11.
  static std::size_t hash(std::string_view s) {
    if (s.empty()) return 0;
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    return (s.size() * 7 + first * 3 + last) % kSlots;
  }

  static constexpr std::size_t kSlots = 64;
  std::span<const JsonMember> members_;
  std::array<std::uint8_t, kSlots> slots_{};
  bool linear_ = false;
};

enum class token { kObject, kArray, kString, kNull, kOther };

// Where the next value lands. Inside a value that is not read, `skip_` counts open containers.
enum class place { kDocument, kTop, kList, kRecord, kItems };

// What the current key of the top-level object names: the records' list, the extra object, or
// anything else.
enum class role { kList, kExtra, kOther };

// A value at a place the shape reads is entered or recorded; anything else is skipped whole, skip_
// being set to 1 for a skipped container and then counting its nested opens and closes.
class recordVisitor final : public JsonVisitor {
 public:
  recordVisitor(std::string_view text, const JsonRecordShape& shape, JsonRecordSink& sink)
      : shape_(shape),
        sink_(sink),
        builder_(text),
        memberTable_(shape.members),
        extraTable_(shape.extra_members) {}

  Result<void> OnObjectBegin() override { return open(token::kObject); }
  Result<void> OnArrayBegin() override { return open(token::kArray); }
  Result<void> OnObjectEnd(std::size_t) override {
    if (skip_ > 0) {
      --skip_;
    } else if (place_ == place::kRecord) {
      finishRecord();
    }
    return Ok();
  }
  Result<void> OnArrayEnd(std::size_t) override {
    if (skip_ > 0) {
      --skip_;
    } else if (place_ == place::kItems) {
      place_ = place::kRecord;
    } else if (place_ == place::kList) {
      place_ = place::kTop;
    }
    return Ok();
  }
  // An empty extra name never matches, so an empty key is not taken as the extra object; inside a
  // record the key selects a member index, kNone for names the shape does not list.
  Result<void> OnKey(std::string_view key) override {
    if (skip_ > 0) return Ok();
    if (place_ == place::kTop) {
      role_ = key == shape_.list                             ? role::kList
              : !shape_.extra.empty() && key == shape_.extra ? role::kExtra
                                                             : role::kOther;
    } else if (place_ == place::kRecord) {
      member_ = (inExtra_ ? extraTable_ : memberTable_).Find(key);
    }
    return Ok();
  }
  Result<void> OnString(std::string_view s) override {
    return skip_ > 0 ? Ok() : value(token::kString, s);
  }
  Result<void> OnNumber(std::string_view text) override {
    // Numbers are checked even inside skipped values, so 1e999 in an unread member still fails the
    // whole read with ErrJsonRange.
    if (auto n = ReadJsonNumber(text); !n) return n.error();
    return skip_ > 0 ? Ok() : value(token::kOther);
  }
  Result<void> OnBool(bool) override { return skip_ > 0 ? Ok() : value(token::kOther); }
  Result<void> OnNull() override { return skip_ > 0 ? Ok() : value(token::kNull); }

  // What the whole text amounts to, once it has been read to its end.
  Result<void> Outcome() const {
    // No list key gives ErrJsonMissingMember, then the list's failure, then a wrong extra object.
    if (!listSeen_) return ErrJsonMissingMember;
    if (!list_) return list_.error();
    return extraWrong_ ? Result<void>(ErrJsonType) : Ok();
  }

 private:
  static constexpr std::size_t kNone = memberTable::kNone;

  Result<void> open(token t) {
    if (skip_ > 0) {
      ++skip_;
      return Ok();
    }
    return value(t);
  }

  // A value that is not inside a skipped one.
  Result<void> value(token t, std::string_view s = {}) {
    switch (place_) {
      case place::kDocument:
        if (t != token::kObject) return ErrJsonType;
        place_ = place::kTop;
        return Ok();
      case place::kTop:
        if (role_ == role::kList) {
          // A repeated list key starts over: the sink is told again, the count restarts and list_
          // is reset by the new value's kind.
          sink_.OnList();
          listSeen_ = true;
          records_ = 0;
          list_ = t == token::kArray ? Ok() : Result<void>(ErrJsonType);
          if (t == token::kArray) {
            place_ = place::kList;
            return Ok();
          }
        } else if (role_ == role::kExtra) {
          // A null extra object still reaches the sink, as a record with every slot at its
          // default.
          extraWrong_ = t != token::kObject && t != token::kNull;
          if (t == token::kObject) return startRecord(true);
          if (t == token::kNull) {
            builder_.Start(shape_.extra_members.size());
            sink_.OnExtra(builder_.Record());
          }
        }
        break;
      case place::kList:
        // With max_records 2 and three objects, two reach the sink and the third sets ErrJsonRange
        // and is skipped.
        if (++records_ > shape_.max_records) {
          list_ = ErrJsonRange;
        } else if (t == token::kObject) {
          return startRecord(false);
        } else {
          list_ = ErrJsonType;
        }
        break;
      case place::kRecord:
        // Members the shape does not list are ignored; null reads as absent, and a kind not
        // matching the member's JsonField marks it wrong.
        if (member_ != kNone) {
          const JsonField kind = (inExtra_ ? shape_.extra_members : shape_.members)[member_].kind;
          if (t == token::kNull) {
            builder_.SetAbsent(member_);
          } else if (t == token::kString && kind == JsonField::kText) {
            builder_.SetText(member_, s);
          } else if (t == token::kArray && kind == JsonField::kTexts) {
            builder_.StartTexts(member_);
            place_ = place::kItems;
            return Ok();
          } else {
            builder_.SetWrong(member_);
          }
        }
        break;
      case place::kItems:
        if (t == token::kString) {
          builder_.AddItem(member_, s);
        } else {
          builder_.SetWrong(member_);
        }
        break;
    }
    if (t == token::kObject || t == token::kArray) skip_ = 1;
    return Ok();
  }

  Result<void> startRecord(bool extra) {
    inExtra_ = extra;
    builder_.Start(extra ? shape_.extra_members.size() : shape_.members.size());
    member_ = kNone;
    place_ = place::kRecord;
    return Ok();
  }

  void finishRecord() {
    // A record with any wrong member is never delivered, and for the list it fails list_, after
    // which no later record reaches the sink.
    const bool wrong = builder_.Wrong();
    if (inExtra_) {
      extraWrong_ = wrong;
      if (!wrong) sink_.OnExtra(builder_.Record());
      place_ = place::kTop;
      return;
    }
    if (wrong) list_ = ErrJsonType;
    if (list_) sink_.OnRecord(builder_.Record());
    place_ = place::kList;
  }

  const JsonRecordShape& shape_;
  JsonRecordSink& sink_;
  recordBuilder builder_;
  memberTable memberTable_;
  memberTable extraTable_;
  place place_ = place::kDocument;
  std::size_t skip_ = 0;
  role role_ = role::kOther;
  bool inExtra_ = false;
  std::size_t member_ = kNone;
  std::size_t records_ = 0;
  bool listSeen_ = false;
  Result<void> list_ = Ok();
  bool extraWrong_ = false;
};

}  // namespace

Result<void> ReadJsonRecords(std::string_view text, const JsonLimits& limits,
                             const JsonRecordShape& shape, JsonRecordSink& sink) {
  recordVisitor visitor(text, shape, sink);
  // A tokenizer failure, trailing data included, is returned even after the sink has received
  // records.
  if (auto r = detail::VisitJsonWith(text, limits, visitor); !r) return r;
  return visitor.Outcome();
}

}  // namespace murlow::core
