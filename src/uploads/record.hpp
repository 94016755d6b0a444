// The stored record of an image: its JSON form in the file header and the identifier rules.
// Package-internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "uploads/store.hpp"

namespace murlow::uploads {

// ^[a-f0-9]{32}$
bool validID(std::string_view id);
// ^[1-9][0-9]{0,19}$
bool validAccount(std::string_view account);

// The members of Item in order, as one object.
void writeItem(core::JsonWriter& json, const Item& item);
// The compact JSON of a record: the item's members, then owner and digest.
std::string encodeRecord(const stored& record);
// One JSON value from a file header (trailing spaces allowed); unknown members are ignored.
// Only the types are checked here: verifyRecord checks the values.
core::Result<stored> decodeRecord(std::string_view header);
// The record of file `name` holding `size` bytes (absent: unknown) is whole and consistent.
bool verifyRecord(const stored& record, std::string_view name, std::optional<std::uint64_t> size);

}  // namespace murlow::uploads
