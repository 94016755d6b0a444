// The answers of the metadata routes besides the channel catalog: a profile card, a checked
// broadcast recording, the stream's status texts. Fields carry their JSON keys' names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_writer.hpp"

namespace murlow::metadata {

struct Vod {
  std::string start;  // RFC 3339
  std::string end;
  std::string url;  // the recording's public page
  std::string title;
};

struct Profile {
  std::string id;
  std::string login;
  std::string name;
  std::string bio;
  std::string image;
  std::string color;
  std::string created;  // RFC 3339, or "" when unknown
  std::optional<std::int64_t> followers{};
  bool partner = false;
  bool affiliate = false;
};

struct Stream {
  std::string uptime;
  std::string viewers;
  std::string title;
  std::string game;
};

void WriteVod(core::JsonWriter& json, const Vod& vod);
void WriteProfile(core::JsonWriter& json, const Profile& profile);

}  // namespace murlow::metadata
