/*
 * Builds a channel's catalog from the raw answers of its emote, badge and usage sources, then
 * serves it inside each channel answer. buildCatalog decodes each source into one of eight emote
 * sets, the badge sets, the usage counts, the 7TV IDs or the FFZ role artwork, adding a label to
 * errors for each source that fails. It then writes the JSON pieces once and compresses the large
 * ones. ChannelAnswer writes the small per-load fields around those pieces and marks where each
 * compressed piece is joined in, so the pieces are not written again. ChannelBody gives the same
 * answer as plain text.
 */
#include "metadata/channel.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "metadata/catalog.hpp"
#include "metadata/json_view.hpp"
#include "metadata/readers.hpp"
#include "metadata/service.hpp"

namespace murlow::metadata {
namespace {

namespace json = boost::json;

// Positions in buildCatalog's sets array: this order must match that array's initializer and is
// the order of the emoteSets output. It also decides which emote wins a code shared by two sets in
// the merged map, because later sets overwrite earlier ones. For example, a code in both 7TV
// global and Twitch channel takes the Twitch channel emote.
enum setIndex : std::size_t {
  kSevenGlobal,
  kBTTVGlobal,
  kFFZGlobal,
  kSevenChannel,
  kBTTVChannel,
  kFFZChannel,
  kTwitchGlobal,
  kTwitchChannel,
  kSetCount,
};

// Decodes `bytes` and runs `fill` on it; bytes that do not decode, or that `fill` refuses,
// name `label` in the errors. No bytes: nothing happens.
// A set filled by an answer that fails keeps nothing of it.
template <class Fill>
void decode(const catalogInputs::bytes& bytes, const std::string& label,
            std::vector<std::string>& errors, EmoteSet* filled, Fill&& fill) {
  if (!bytes) return;
  auto parsed = core::ParseJson(*bytes, kAnswerLimits);
  if (parsed && fill(*parsed)) return;
  errors.push_back(label + " data");
  // With no set given (FFZ animated and both badge sources), nothing is cleared, so whatever the
  // builder added before refusing stays.
  if (filled != nullptr) filled->emotes.clear();
}

// Lets a missing member reach the builders as a JSON null rather than a null pointer; the null is
// a static, so the returned reference stays valid.
const json::value& orNull(const json::value* v) {
  static const json::value kNull;
  return v != nullptr ? *v : kNull;
}

// Compressed once per catalog, off the loop, so a slower level that packs tighter pays.
// Measured on the parts of 8 sets of 2048 emotes (7.3 MB): level 1 gives 468 kB in 16 ms,
// 4 gives 420 kB in 34 ms, 6 no less in 40 ms, 9 gives 399 kB in 112 ms.
constexpr int kAheadLevel = 4;

}  // namespace

catalog buildCatalog(const catalogInputs& in) {
  catalog out;
  std::array<EmoteSet, kSetCount> sets{{{"7TV", "global"},
                                        {"BTTV", "global"},
                                        {"FFZ", "global"},
                                        {"7TV", "channel"},
                                        {"BTTV", "channel"},
                                        {"FFZ", "channel"},
                                        {"Twitch", "global"},
                                        {"Twitch", "channel"}}};
  std::vector<std::string>& errors = out.errors;

  usageCounts usage;
  if (in.usage) {
    if (auto parsed = parseUsage(*in.usage)) {
      usage = std::move(*parsed);
    } else {
      errors.push_back("StreamElements usage data");
    }
  }

  std::string globalSetID, channelSetID, sevenUserID;
  // view.ok is checked only after every read, so an id or emotes of the wrong kind refuses the
  // whole answer. The set ID is kept only once the emotes were accepted, and only when it is a
  // valid provider ID.
  decode(in.sevenGlobal, "7TV global", errors, &sets[kSevenGlobal], [&](const json::value& v) {
    jsonView view;
    const json::object* o = view.object(&v);
    std::string_view id = view.text(o, "id");
    const json::value& emotes = orNull(jsonView::member(o, "emotes"));
    if (!view.ok || !add7(sets[kSevenGlobal], emotes)) return false;
    if (providerID(id)) globalSetID = id;
    return true;
  });
  decode(in.bttvGlobal, "BTTV global", errors, &sets[kBTTVGlobal],
         [&](const json::value& v) { return addB(sets[kBTTVGlobal], v); });
  decode(in.ffzGlobal, "FFZ global", errors, &sets[kFFZGlobal],
         [&](const json::value& v) { return addF(sets[kFFZGlobal], v); });
  decode(in.sevenChannel, "7TV channel", errors, &sets[kSevenChannel], [&](const json::value& v) {
    jsonView view;
    const json::object* o = view.object(&v);
    const json::object* set = view.object(o, "emote_set");
    std::string_view setID = view.text(set, "id");
    std::string_view userID = view.text(view.object(o, "user"), "id");
    const json::value& emotes = orNull(jsonView::member(set, "emotes"));
    if (!view.ok || !add7(sets[kSevenChannel], emotes)) return false;
    if (providerID(setID)) channelSetID = setID;
    if (providerID(userID)) sevenUserID = userID;
    return true;
  });
  // Channel and shared emotes go into the same set. && stops at the first list refused, and decode
  // then clears everything already added.
  decode(in.bttvChannel, "BTTV channel", errors, &sets[kBTTVChannel], [&](const json::value& v) {
    jsonView view;
    const json::object* o = view.object(&v);
    const json::value& own = orNull(jsonView::member(o, "channelEmotes"));
    const json::value& shared = orNull(jsonView::member(o, "sharedEmotes"));
    return view.ok && addB(sets[kBTTVChannel], own) && addB(sets[kBTTVChannel], shared);
  });
  std::map<std::string, Badge> roles;
  // Role artwork is taken only from an answer whose emotes were accepted.
  decode(in.ffzChannel, "FFZ channel", errors, &sets[kFFZChannel], [&](const json::value& v) {
    if (!addF(sets[kFFZChannel], v)) return false;
    roles = ffzRoleBadges(v);
    return true;
  });
  // Must run after the FFZ channel answer, because it lays its emotes over that set. If that
  // answer failed, the overlay lands on the cleared set.
  decode(in.ffzAnimated, "FFZ animated", errors, nullptr,
         [&](const json::value& v) { return addFfzAnimated(sets[kFFZChannel], v); });
  BadgeSets badges;
  // Global comes before channel, so a channel version replaces a global one with the same IDs.
  decode(in.badgesGlobal, "badges global", errors, nullptr,
         [&](const json::value& v) { return addBadges(badges, v); });
  decode(in.badgesChannel, "badges channel", errors, nullptr,
         [&](const json::value& v) { return addBadges(badges, v); });
  // Twitch catalogs go through addTwitch, which parses the bytes itself and answers with a result
  // rather than a bool. They therefore skip decode and repeat its clearing and labelling here.
  for (auto [bytes, index, label] :
       {std::tuple{&in.twitchGlobal, kTwitchGlobal, "Twitch global emotes"},
        std::tuple{&in.twitchChannel, kTwitchChannel, "Twitch channel emotes"}}) {
    if (*bytes && !addTwitch(sets[index], **bytes)) {
      sets[index].emotes.clear();
      errors.push_back(std::string(label) + " data");
    }
  }

  core::JsonWriter json;
  if (!globalSetID.empty() || !channelSetID.empty() || !sevenUserID.empty()) {
    json.BeginObject()
        .Field("userID", sevenUserID)
        .Field("channelSetID", channelSetID)
        .Field("globalSetID", globalSetID)
        .EndObject();
    out.sevenTV = json.TakeText();
  }
  if (!roles.empty()) {
    json.BeginObject();
    for (const auto& [role, badge] : roles) {
      json.Key(role);
      writeBadge(json, badge);
    }
    json.EndObject();
    out.roleBadges = json.TakeText();
  }

  // Holds views of set keys and pointers into the sets. These stay valid because sets outlives the
  // loops below, and bound runs on each set before any of its entries are taken.
  std::map<std::string_view, const Emote*> merged;
  json.BeginArray();
  for (EmoteSet& set : sets) {
    // Trimming happens before writing, so emoteSets and the merged emotes both hold only what
    // bound kept, and the error reads e.g. "FFZ channel truncated".
    if (bound(set)) errors.push_back(set.provider + " " + set.scope + " truncated");
    json.BeginObject().Field("provider", set.provider).Field("scope", set.scope);
    json.Key("emotes").BeginObject();
    for (const auto& [code, emote] : set.emotes) {
      json.Key(code);
      writeEmote(json, emote);
      merged[code] = &emote;
    }
    json.EndObject().EndObject();
  }
  json.EndArray();
  out.emoteSets = net::DeflateAhead(json.TakeText(), kAheadLevel);

  json.BeginObject();
  // One entry per code, in code order, taken from the last set that held it.
  for (const auto& [code, emote] : merged) {
    json.Key(code);
    writeEmote(json, *emote);
  }
  json.EndObject();
  out.emotes = net::DeflateAhead(json.TakeText(), kAheadLevel);

  json.BeginObject();
  for (const auto& [code, count] : usage) json.Field(code, count);
  json.EndObject();
  out.emoteUse = net::DeflateAhead(json.TakeText(), kAheadLevel);

  json.BeginObject();
  for (const auto& [setID, versions] : badges) {
    json.Key(setID).BeginObject();
    for (const auto& [id, badge] : versions) {
      json.Key(id);
      writeBadge(json, badge);
    }
    json.EndObject();
  }
  json.EndObject();
  out.badges = net::DeflateAhead(json.TakeText(), kAheadLevel);
  return out;
}

net::SplicedBody ChannelAnswer(const Channel& c) {
  // The catalog for a channel that has none yet: every set is empty and there are no errors, built
  // once on first use.
  static const catalog kEmpty = buildCatalog({});
  // An aliasing pointer with no owner lets the static catalog stand where a shared one would,
  // without ever being freed.
  const std::shared_ptr<const catalog> parts =
      c.catalogs ? c.catalogs : std::shared_ptr<const catalog>(std::shared_ptr<void>(), &kEmpty);
  net::SplicedBody body;
  core::JsonWriter json(1024);
  // The writer sees an empty value where a piece goes, so its commas stay right.
  auto splice = [&](std::string_view key, const net::Deflated& piece) {
    json.Key(key).Raw({});
    // The piece's offset is the length written so far, just after the empty value. The aliasing
    // pointer keeps the whole catalog alive as long as the body holds the piece.
    body.pieces.push_back(
        {json.View().size(), std::shared_ptr<const net::Deflated>(parts, &piece)});
  };
  json.BeginObject();
  if (!parts->sevenTV.empty()) json.Key("sevenTV").Raw(parts->sevenTV);
  if (!parts->roleBadges.empty()) json.Key("ffzRoleBadges").Raw(parts->roleBadges);
  if (!c.broadcasterID.empty()) json.Field("broadcasterID", c.broadcasterID);
  splice("emoteSets", parts->emoteSets);
  if (c.lastVod) {
    json.Key("lastVod");
    WriteVod(json, *c.lastVod);
  }
  json.Field("channel", c.channel);
  splice("emoteUse", parts->emoteUse);
  splice("emotes", parts->emotes);
  splice("badges", parts->badges);
  json.Key("stream")
      .BeginObject()
      .Field("uptime", c.stream.uptime)
      .Field("viewers", c.stream.viewers)
      .Field("title", c.stream.title)
      .Field("game", c.stream.game)
      .EndObject();
  json.Key("errors").BeginArray();
  for (const std::string& e : c.errors) json.String(e);
  json.EndArray().EndObject();
  body.text = json.TakeBody();
  return body;
}

std::string ChannelBody(const Channel& c) {
  return ChannelAnswer(c).Plain();
}

}  // namespace murlow::metadata
