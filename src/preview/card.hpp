// Card: what a link preview shows, as the browser receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.hpp"

namespace murlow::preview {

struct Photo {
  std::string url{};
  std::string alt{};
};

struct Video {
  std::string url{};
  std::string thumb{};
  std::string kind{};
  int width = 0;
  int height = 0;
};

// Details of a social post: only X/Twitter cards carry them.
struct Social {
  std::string avatar{};
  std::string quote{};
  std::vector<Photo> photos{};
  std::vector<Video> videos{};
};

struct Card {
  std::int64_t views = 0;
  std::optional<Social> social{};
  std::string url{};
  std::string title{};
  std::string description{};
  std::string site{};
  std::string image{};
  std::string video{};
  std::string icon{};
  std::string author{};
  std::string published{};
  std::string contentType{};
  int ttl = 0;
};

// The card's JSON object: views left out when 0, social when absent, video when empty.
void WriteCard(core::JsonWriter& json, const Card& card);

}  // namespace murlow::preview
