// Reads members of outside answers the way a lenient decoder does: a member that is absent or
// null reads as its zero value, members nobody asks about are ignored, and a member of another
// kind than the one asked for spoils the whole answer (ok turns false and stays false).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

namespace murlow::metadata {

struct jsonView {
  bool ok = true;

  // `v` as an object (or array); null reads as none, another kind fails.
  const boost::json::object* object(const boost::json::value* v);
  const boost::json::array* array(const boost::json::value* v);

  // The member `key` of `o`, or none when `o` is none, the member is absent or null. With
  // `fold`, a member whose name differs only in letter case is taken when no exact one exists.
  static const boost::json::value* member(const boost::json::object* o, std::string_view key,
                                          bool fold = false);

  std::string_view text(const boost::json::object* o, std::string_view key, bool fold = false);
  bool flag(const boost::json::object* o, std::string_view key, bool fold = false);
  // An integer written as one that fits in 64 bits; `present` tells whether it was there.
  std::int64_t integer(const boost::json::object* o, std::string_view key, bool fold = false,
                       bool* present = nullptr);
  const boost::json::object* object(const boost::json::object* o, std::string_view key,
                                    bool fold = false) {
    return object(member(o, key, fold));
  }
  const boost::json::array* array(const boost::json::object* o, std::string_view key,
                                  bool fold = false) {
    return array(member(o, key, fold));
  }
};

}  // namespace murlow::metadata
