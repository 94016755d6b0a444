/*
 * Writes a Card as one JSON object in a fixed key order, with the nested social object and its
 * photos and videos arrays placed before the plain fields.
 */
#include "preview/card.hpp"

namespace murlow::preview {

void WriteCard(core::JsonWriter& json, const Card& card) {
  json.BeginObject();
  // A zero count is left out rather than sent as 0. Every other plain field except video is
  // written even when it is empty.
  if (card.views != 0) json.Field("views", card.views);
  if (card.social) {
    const Social& s = *card.social;
    json.Key("social").BeginObject().Field("avatar", s.avatar).Field("quote", s.quote);
    // Once social is present, both arrays are always written, as [] when they have no items.
    json.Key("photos").BeginArray();
    for (const auto& p : s.photos) {
      json.BeginObject().Field("url", p.url).Field("alt", p.alt).EndObject();
    }
    json.EndArray().Key("videos").BeginArray();
    for (const auto& v : s.videos) {
      json.BeginObject()
          .Field("url", v.url)
          .Field("thumb", v.thumb)
          .Field("kind", v.kind)
          .Field("width", v.width)
          .Field("height", v.height)
          .EndObject();
    }
    json.EndArray().EndObject();
  }
  json.Field("url", card.url)
      .Field("title", card.title)
      .Field("description", card.description)
      .Field("site", card.site)
      .Field("image", card.image);
  if (!card.video.empty()) json.Field("video", card.video);
  json.Field("icon", card.icon)
      .Field("author", card.author)
      .Field("published", card.published)
      .Field("contentType", card.contentType)
      .Field("ttl", card.ttl)
      .EndObject();
}

}  // namespace murlow::preview
