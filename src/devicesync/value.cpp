/*
 * Turns JSON text into a Value tree and writes a tree back out in canonical form. parseValue
 * drives core::VisitJson with a treeBuilder visitor. The visitor keeps a stack of pointers to the
 * containers still open and puts each new value into the slot that the top of the stack offers.
 * Each object is sorted to unique keys as it closes. writeValue walks the tree recursively and
 * emits numbers as their stored text and members in key order.
 */
#include "devicesync/value.hpp"

#include <algorithm>
#include <limits>

#include "core/json_reader.hpp"

namespace murlow::devicesync {
namespace {

bool keyLess(const Member& a, const Member& b) {
  return a.key < b.key;  // char_traits compares as unsigned bytes
}

// Sorts an object's members and keeps the last of repeated keys, as a map would.
void normalise(std::vector<Member>& m) {
  // Looks for any neighbouring pair that is not strictly increasing; if there is none, the members
  // are already sorted and unique and no work is done. Keys "a","b" return here; "b","a" or
  // "a","a" go on.
  if (std::adjacent_find(m.begin(), m.end(), [](const Member& a, const Member& b) {
        return !keyLess(a, b);
      }) == m.end()) {
    return;
  }
  // The stable sort keeps repeated keys in their source order, so the last value of each key ends
  // its run. The loop keeps only an entry whose next neighbour has a different key: a=1, b=2, a=3
  // sorts to a=1, a=3, b=2 and compacts to a=3, b=2.
  std::stable_sort(m.begin(), m.end(), keyLess);
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
}

class treeBuilder final : public core::JsonVisitor {
 public:
  core::Result<void> OnObjectBegin() override { return open(Value::Kind::kObject); }
  core::Result<void> OnArrayBegin() override { return open(Value::Kind::kArray); }
  core::Result<void> OnObjectEnd(std::size_t) override {
    // Runs only once all of the object's children have closed, so reordering its members moves no
    // Value that a stack pointer still refers to.
    normalise(stack_.back()->members);
    return close();
  }
  core::Result<void> OnArrayEnd(std::size_t) override { return close(); }
  core::Result<void> OnKey(std::string_view key) override {
    // Held until the next value's slot() moves it into a new member.
    key_.assign(key);
    return core::Ok();
  }
  core::Result<void> OnString(std::string_view s) override {
    Value& v = slot();
    v.kind = Value::Kind::kString;
    v.text.assign(s);
    return scalarDone();
  }
  core::Result<void> OnNumber(std::string_view s) override {
    Value& v = slot();
    v.kind = Value::Kind::kNumber;
    v.text.assign(s);
    return scalarDone();
  }
  core::Result<void> OnBool(bool b) override {
    Value& v = slot();
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return scalarDone();
  }
  core::Result<void> OnNull() override {
    // slot() default-constructs the Value, whose kind is already kNull.
    slot();
    return scalarDone();
  }

  // True once the first value has ended: a later failure lies after it.
  bool complete() const { return complete_; }
  Value take() { return std::move(root_); }

 private:
  // Where the next value goes. A container's vector never grows while a child is open, so
  // the pointers on the stack stay valid.
  Value& slot() {
    // With nothing open the value is the top-level one.
    if (stack_.empty()) return root_;
    Value& top = *stack_.back();
    if (top.kind == Value::Kind::kArray) return top.elements.emplace_back();
    top.members.push_back(Member{std::move(key_), Value{}});
    return top.members.back().value;
  }
  core::Result<void> open(Value::Kind kind) {
    Value& v = slot();
    v.kind = kind;
    stack_.push_back(&v);
    return core::Ok();
  }
  core::Result<void> close() {
    stack_.pop_back();
    return scalarDone();
  }
  core::Result<void> scalarDone() {
    // The stack empties only when a top-level value ends, so this marks the end of the first
    // complete value.
    if (stack_.empty()) complete_ = true;
    return core::Ok();
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  bool complete_ = false;
};

}  // namespace

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

core::Result<Value> parseValue(std::string_view data, std::size_t max_depth) {
  treeBuilder builder;
  // Only nesting depth is bounded by this call; no byte limit applies here.
  const core::JsonLimits limits{.max_bytes = std::numeric_limits<std::size_t>::max(),
                                .max_depth = max_depth};
  if (auto r = core::VisitJson(data, limits, builder); !r) {
    // A syntax error that comes after the first value completed lies in trailing text, as in "{}
    // 1", and becomes ErrOneValue. Depth errors and syntax errors inside the value pass through
    // unchanged.
    if (builder.complete() && r.error().Is(core::ErrJsonSyntax)) return ErrOneValue;
    return r.error();
  }
  return builder.take();
}

void writeValue(core::JsonWriter& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(v.boolean);
      return;
    case Value::Kind::kNumber:
      // Writing the source text unchanged keeps "1.50" as "1.50" instead of re-formatting it.
      w.Raw(v.text);
      return;
    case Value::Kind::kString:
      w.String(v.text);
      return;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.elements) writeValue(w, e);
      w.EndArray();
      return;
    case Value::Kind::kObject:
      break;
  }
  w.BeginObject();
  // Decoded objects were sorted by normalise, so this usually holds and members are written in
  // place; otherwise pointers are sorted so that no member is copied.
  if (std::is_sorted(v.members.begin(), v.members.end(), keyLess)) {
    for (const Member& m : v.members) {
      w.Key(m.key);
      writeValue(w, m.value);
    }
  } else {
    // Built by code rather than decoded: write in key order all the same.
    std::vector<const Member*> sorted;
    sorted.reserve(v.members.size());
    for (const Member& m : v.members) sorted.push_back(&m);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Member* a, const Member* b) { return keyLess(*a, *b); });
    for (const Member* m : sorted) {
      w.Key(m->key);
      writeValue(w, m->value);
    }
  }
  w.EndObject();
}

}  // namespace murlow::devicesync
