// The closed key sets of the document's free-form objects (display, extras, preferences).
//
// Each validator answers yes or no for one decoded value; the tree below is built once, when
// the program starts, and then only read, from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "devicesync/value.hpp"

namespace murlow::devicesync {

using validator = std::function<bool(const Value&)>;
using allowed = std::unordered_map<std::string, validator>;

// A text of at most 4000 code points, a boolean, or a finite number of magnitude at most
// 8.64e15.
bool scalar(const Value& v);
// An object of at most 128 members, each key in `a` and each value accepted by its entry.
validator object(allowed a);
// Every key maps to scalar.
allowed fields(std::initializer_list<std::string_view> keys);
validator array(std::size_t max, validator check);
validator nullable(validator check);

extern const validator displaySchema;
extern const validator presentationSchema;
extern const validator pickerSchema;
extern const validator geometrySchema;
extern const validator paneSchema;
extern const validator tabSchema;
extern const validator closedSchema;
extern const validator splitSchema;
extern const validator ruleSchema;
extern const validator similaritySchema;
extern const validator rulesSchema;
extern const validator commandSchema;
extern const validator bindingsSchema;
extern const validator extrasSchema;
extern const validator providerSchema;
extern const validator linkSchema;
extern const validator preferencesSchema;

}  // namespace murlow::devicesync
