/*
 * Implements jsonView's lenient reads: each accessor turns an absent or null member into its zero
 * value and clears ok when the member is of another kind.
 */
#include "metadata/json_view.hpp"

#include <boost/json/object.hpp>

namespace murlow::metadata {
namespace {

// Folds only ASCII A to Z, so names that differ in any other byte never match.
bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const boost::json::object* jsonView::object(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) {
    ok = false;
    return nullptr;
  }
  return &v->get_object();
}

const boost::json::array* jsonView::array(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) {
    ok = false;
    return nullptr;
  }
  return &v->get_array();
}

const boost::json::value* jsonView::member(const boost::json::object* o, std::string_view key,
                                           bool fold) {
  if (o == nullptr) return nullptr;
  // An exact name is always preferred. The folded scan runs only when the exact name is missing
  // and takes the first match in the object's order; for example, key "Id" with both "id" and "ID"
  // present gives whichever comes first.
  const boost::json::value* v = o->if_contains(key);
  if (v == nullptr && fold) {
    for (const auto& m : *o) {
      if (sameFolded(m.key(), key)) {
        v = &m.value();
        break;
      }
    }
  }
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::string_view jsonView::text(const boost::json::object* o, std::string_view key, bool fold) {
  const boost::json::value* v = member(o, key, fold);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    ok = false;
    return {};
  }
  return v->get_string();
}

bool jsonView::flag(const boost::json::object* o, std::string_view key, bool fold) {
  const boost::json::value* v = member(o, key, fold);
  if (v == nullptr) return false;
  if (!v->is_bool()) {
    ok = false;
    return false;
  }
  return v->get_bool();
}

std::int64_t jsonView::integer(const boost::json::object* o, std::string_view key, bool fold,
                               bool* present) {
  const boost::json::value* v = member(o, key, fold);
  if (present != nullptr) *present = v != nullptr;
  if (v == nullptr) return 0;
  // Only values held as int64 count. A number written with a fraction or exponent, or one above
  // the int64 range, clears ok, so 5.0 fails where 5 passes.
  if (v->is_int64()) return v->get_int64();
  ok = false;
  return 0;
}

}  // namespace murlow::metadata
