// The stored record of an image: its JSON form in the file header, the identifier rules and
// the store's fixed bounds. Package-internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "uploads/store.hpp"

namespace murlow::uploads {

// What the store keeps: the item, its account and the SHA-256 of the bytes as uploaded.
struct stored {
  Item item;
  std::string owner;
  std::string digest;
};

inline constexpr std::size_t kHeaderBytes = 1024;
inline constexpr std::size_t kMaxImages = 1024;
inline constexpr std::size_t kMaxAccountImages = 64;
inline constexpr std::size_t kMaxDirectoryEntries = 2048;

// Every limit of `config` lies in its range.
bool validLimits(const Config& config);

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
