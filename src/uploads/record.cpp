/*
 * Checks a store's limits and the forms of ids and accounts, writes an item or a stored record as
 * JSON, and reads a record back from a file header. decodeRecord only checks member types and
 * leaves absent members at their defaults; verifyRecord then checks the values against the file's
 * name and size, so a record is kept only when both pass.
 */
#include "uploads/record.hpp"

#include <algorithm>
#include <chrono>

#include "core/json_reader.hpp"

namespace murlow::uploads {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isLowerHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f');
}

bool isHex(char c) {
  return isLowerHex(c) || (c >= 'A' && c <= 'F');
}

constexpr std::int64_t kMaxStoredBytes = 10'485'760;
constexpr std::int64_t kMaxPixels = 16'000'000;
constexpr std::int64_t kMaxTotalBytes = 10'737'418'240;
constexpr std::chrono::milliseconds kMinRetention = std::chrono::hours(1);
constexpr std::chrono::milliseconds kMaxRetention = std::chrono::hours(30 * 24);

}  // namespace

// The bounds nest as 1 <= MaxBytes <= AccountBytes <= TotalBytes <= 10 GiB, so one upload of the
// largest size fits an empty account. Example: MaxBytes 5 MiB with AccountBytes 4 MiB is refused.
bool validLimits(const Config& c) {
  return c.MaxBytes >= 1 && c.MaxBytes <= kMaxStoredBytes && c.MaxPixels >= 1 &&
         c.MaxPixels <= kMaxPixels && c.AccountBytes >= c.MaxBytes &&
         c.TotalBytes >= c.AccountBytes && c.TotalBytes <= kMaxTotalBytes &&
         c.Retention >= kMinRetention && c.Retention <= kMaxRetention;
}

bool validID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), isLowerHex);
}

// No leading zero, so each account number has one spelling and "0" is refused; 20 digits reach any
// 64-bit unsigned value.
bool validAccount(std::string_view account) {
  return !account.empty() && account.size() <= 20 && account[0] != '0' &&
         std::all_of(account.begin(), account.end(), isDigit);
}

void writeItem(core::JsonWriter& json, const Item& item) {
  json.BeginObject()
      .Field("id", item.id)
      .Field("url", item.url)
      .Field("type", item.type)
      .Field("bytes", item.bytes)
      .Field("expires", item.expires)
      .EndObject();
}

std::string encodeRecord(const stored& record) {
  const Item& item = record.item;
  return core::JsonWriter()
      .BeginObject()
      .Field("id", item.id)
      .Field("url", item.url)
      .Field("type", item.type)
      .Field("bytes", item.bytes)
      .Field("expires", item.expires)
      .Field("owner", record.owner)
      .Field("digest", record.digest)
      .EndObject()
      .TakeText();
}

core::Result<stored> decodeRecord(std::string_view header) {
  // The record is flat, but members it does not know are skipped, nested or not.
  auto value = core::ParseJson(header, {.max_bytes = kHeaderBytes, .max_depth = 8});
  if (!value) return ErrInvalidMetadata;
  stored record;
  core::ObjectReader r(*value, core::UnknownMembers::kIgnore);
  r.Optional("id", record.item.id)
      .Optional("url", record.item.url)
      .Optional("type", record.item.type)
      .Optional("bytes", record.item.bytes)
      .Optional("expires", record.item.expires)
      .Optional("owner", record.owner)
      .Optional("digest", record.digest);
  if (!r.Finish()) return ErrInvalidMetadata;
  return record;
}

// A file holds the 1024-byte header and then the image, so a record with bytes 2000 needs a
// 3024-byte file; an absent size never equals that sum. The digest accepts hex in either case,
// unlike the id.
bool verifyRecord(const stored& record, std::string_view name, std::optional<std::uint64_t> size) {
  const Item& item = record.item;
  return item.id == name && item.url == "/uploads/" + item.id && validAccount(record.owner) &&
         record.digest.size() == 64 &&
         std::all_of(record.digest.begin(), record.digest.end(), isHex) && item.expires > 0 &&
         item.bytes >= 1 && item.bytes <= kMaxStoredBytes &&
         size == static_cast<std::uint64_t>(item.bytes) + kHeaderBytes &&
         (item.type == "image/png" || item.type == "image/jpeg");
}

}  // namespace murlow::uploads
