/*
 * Builds a tree of validator closures, each answering whether one decoded Value fits a closed
 * shape. The leaf is scalar. object maps each allowed key to the validator for its value and
 * refuses any key outside the map. array bounds the length and checks every element. nullable also
 * admits null, and with extends a key map, replacing existing entries. The named schemas are
 * namespace constants composed from these pieces, and closedSchema picks its shape from the
 * entry's own kind member. Validators only inspect values and never change them.
 */
#include "devicesync/schema.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "devicesync/document.hpp"

namespace murlow::devicesync {
namespace {

// This member cap applies to every object validator and to closedSchema.
constexpr std::size_t kMaxMembers = 128;
// This length limit is passed to text for string scalars.
constexpr std::size_t kScalarText = 4000;

// The value of a number's source text as a double; ±inf when it overflows.
double numberValue(const std::string& text) {
  // A parse covers the whole text or counts as invalid. "12abc" stops early and becomes NaN, which
  // scalar then refuses.
  double d = 0;
  const char* last = text.data() + text.size();
  const auto r = std::from_chars(text.data(), last, d);
  // For example "1e400" overflows, so strtod gives infinity and scalar refuses it. "1e-400"
  // underflows to a tiny finite value that strtod returns, and it passes.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    return std::strtod(text.c_str(), nullptr);
  }
  if (r.ec != std::errc{} || r.ptr != last) return NAN;
  return d;
}

}  // namespace

bool scalar(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kString:
      return text(v.text, kScalarText);
    case Value::Kind::kBool:
      return true;
    case Value::Kind::kNumber: {
      const double d = numberValue(v.text);
      // NaN and ±infinity fail isfinite; any other number must lie within ±kMaxMillis.
      return std::isfinite(d) && std::fabs(d) <= static_cast<double>(kMaxMillis);
    }
    // Null, arrays and objects are never scalars.
    default:
      return false;
  }
}

validator object(allowed a) {
  return [a = std::move(a)](const Value& v) {
    // A non-object, or one with more than 128 members, is refused before any key is looked at.
    if (!v.IsObject() || v.members.size() > kMaxMembers) return false;
    for (const Member& m : v.members) {
      const auto it = a.find(m.key);
      // The first unknown key, or the first value its validator rejects, fails the whole object. A
      // key repeated in members is checked each time; this validator does not itself refuse
      // repeats.
      if (it == a.end() || !it->second(m.value)) return false;
    }
    return true;
  };
}

allowed fields(std::initializer_list<std::string_view> keys) {
  allowed a;
  // A key listed twice is kept once; emplace leaves the first entry, and both map to scalar
  // anyway.
  for (std::string_view k : keys) a.emplace(std::string(k), scalar);
  return a;
}

validator array(std::size_t max, validator check) {
  return [max, check = std::move(check)](const Value& v) {
    // The bound is inclusive, so array(5, scalar) accepts 0 to 5 elements.
    if (v.kind != Value::Kind::kArray || v.elements.size() > max) return false;
    for (const Value& e : v.elements) {
      if (!check(e)) return false;
    }
    return true;
  };
}

validator nullable(validator check) {
  return [check = std::move(check)](const Value& v) { return v.IsNull() || check(v); };
}

namespace {

// `base` with more keys.
allowed with(allowed base, std::initializer_list<std::pair<const std::string, validator>> more) {
  // insert_or_assign lets a key in `more` replace the same key from `base`, so a nested validator
  // overrides a plain scalar entry.
  for (const auto& [k, check] : more) base.insert_or_assign(k, check);
  return base;
}

}  // namespace

// A flat object: every listed key holds a scalar, and nothing else is allowed.
const validator displaySchema = object(fields({
    "colour", "variant", "shade",  "font",     "size",      "lh",     "weight",     "spacing",
    "lines",  "zebra",   "times",  "keywords", "blocked",   "hidden", "hideMode",   "pause",
    "self",   "ping",    "notify", "nbots",    "shadow",    "eonly",  "scrollback", "anim",
    "rbw",    "sub",     "clean",  "cmodes",   "autoShade", "rev",    "bartop",     "pn",
    "split",  "min",     "hfs",    "hpfs",     "lw",        "links",  "stitle",     "bauto",
    "peek",   "yt",      "lkico",  "gifsafe",  "lbls",
}));

const validator presentationSchema = object(fields({
    "boldScale",
    "autoCloseUserPopup",
    "autoCloseThreadPopup",
    "uiScale",
    "showTimestamps",
    "timestampFormat",
    "separators",
    "alternating",
    "fadeHistory",
    "lastMessage",
    "lastPattern",
    "lastColor",
    "usernameMode",
    "boldUsernames",
    "colorUsernames",
    "colorMentions",
    "findAllUsernames",
    "collapseLines",
    "deletedLength",
    "hideModerated",
    "hideModerationActions",
    "hideDeletionActions",
    "hideReplyContext",
    "showReplyButton",
    "stripReplyMention",
    "showEmptyInput",
    "showLength",
    "showWait",
    "overflow",
    "pulseSelf",
    "scrollMultiplier",
    "smoothScroll",
    "smoothNew",
    "pauseHoverSeconds",
    "pauseModifier",
    "markers",
    "hideScrollbar",
    "rightClick",
    "modifiedRightClick",
    "rightClickModifier",
    "mentionAt",
    "mentionComma",
    "showSendButton",
    "hideSettings",
    "hideAccount",
    "animateOnlyFocused",
    "headerViewers",
    "headerTitle",
    "headerUptime",
    "headerGame",
    "showJoins",
    "showParts",
    "loadHistory",
    "historyLimit",
    "mutedChannels",
    "showPronouns",
    "paneScrollback",
    "overlayBackgroundOpacity",
    "overlayShadow",
    "overlayShadowOpacity",
    "overlayShadowColor",
    "overlayShadowOffsetX",
    "overlayShadowOffsetY",
    "overlayShadowRadius",
}));

// Here "enabled" is a list of at most five scalars rather than a single scalar.
const validator pickerSchema = object(
    with(fields({"emojiStyle", "emojiCategory", "emojiTone", "mixed", "sort", "animation",
                 "seenOnly", "ages", "ageRows", "names", "zoom", "hold", "holdPlus", "frozen"}),
         {{"enabled", array(5, scalar)}}));

// A floating window holds pinned and open scalars plus a box made of four scalar coordinates.
const validator geometrySchema = object(with(
    fields({"pinned", "open"}), {{"box", object(fields({"left", "top", "width", "height"}))}}));

// A pane holds up to 6 channels and up to 32 rules, all scalars, and a reader that is either null
// or an object with key and offset.
const validator paneSchema =
    object(with(fields({"id", "target", "filter", "reverse", "pauseHover", "weight", "unread"}),
                {
                    {"channels", array(6, scalar)},
                    {"rules", array(32, scalar)},
                    {"reader", nullable(object(fields({"key", "offset"})))},
                }));

// A tab holds up to six panes, each checked in full by paneSchema.
const validator tabSchema =
    object(with(fields({"id", "name", "active"}), {{"panes", array(6, paneSchema)}}));

namespace {

// kind appears here again as a scalar, so the whole-entry check also accepts it after closedSchema
// has already chosen the shape.
const validator closedPane = object(with(fields({"kind", "tab"}), {{"pane", paneSchema}}));
const validator closedTab = object(with(fields({"kind"}), {{"tab", tabSchema}}));

}  // namespace

// The entry's own `kind` chooses which keys it may hold.
const validator closedSchema = [](const Value& v) {
  // This is the same guard object applies, repeated so that kind is read only from a real object.
  if (!v.IsObject() || v.members.size() > kMaxMembers) return false;
  const Value* kind = v.Find("kind");
  if (kind == nullptr || kind->kind != Value::Kind::kString) return false;
  // The chosen shape also rejects the other kind's key. For example {"kind":"tab","pane":{…}}
  // fails, because closedTab has no "pane" entry.
  if (kind->text == "pane") return closedPane(v);
  if (kind->text == "tab") return closedTab(v);
  return false;
};

// A split holds up to 8 tabs and up to 8 recently closed entries.
const validator splitSchema =
    object(with(fields({"version", "enabled", "active"}), {
                                                              {"tabs", array(8, tabSchema)},
                                                              {"closed", array(8, closedSchema)},
                                                          }));

const validator ruleSchema =
    object(fields({"id", "name", "enabled", "field", "pattern", "regex", "caseSensitive", "action",
                   "color", "sound", "notify", "inbox", "scope"}));

const validator similaritySchema =
    object(fields({"enabled", "threshold", "windowSeconds", "maxComparisons", "sameAuthorExempt",
                   "selfExempt", "behavior", "highlightSimilar"}));

// Up to 32 rules, one similarity block and a quiet-hours block, alongside a scalar version.
const validator rulesSchema = object(with(
    fields({"version"}), {
                             {"rules", array(32, ruleSchema)},
                             {"similarity", similaritySchema},
                             {"preferences", object(fields({"quietStart", "quietEnd", "muted"}))},
                         }));

const validator commandSchema = object(fields({"trigger", "name", "group", "body"}));

const validator bindingsSchema = object(fields({
    "palette",         "compose",        "channel-next", "channel-prev", "pane-next",
    "pane-prev",       "tab-next",       "tab-prev",     "pane-right",   "pane-left",
    "tab-right",       "tab-left",       "accounts",     "workspace",    "reload-emotes",
    "reconnect",       "zoom-in",        "zoom-out",     "pause",        "live",
    "history",         "history-global", "emotes",       "video",        "desktop-playback",
    "desktop-overlay", "stats",          "settings",     "inbox",        "commands",
    "shortcuts",
}));

// No member at this level is a scalar; every section is a nested object or list. presentation and
// rules reuse the validators defined above.
const validator extrasSchema = object({
    {"picker", object({{"options", pickerSchema}, {"floating", geometrySchema}})},
    {"video",
     object({
         {"options", object(fields({"channel", "volume", "muted", "docked", "rememberVolume"}))},
         {"floating", geometrySchema},
     })},
    {"resources", object(with(fields({"tab"}),
                              {
                                  {"authors", object(fields({"info", "sort"}))},
                                  {"floating", geometrySchema},
                              }))},
    {"stats", object(with(fields({"open", "badgeOrder", "scope", "channel", "excluded"}),
                          {{"windows", object(fields({"users", "emotes", "badges", "links"}))}}))},
    {"rail", object(with(fields({"fraction"}), {{"floating", array(3, scalar)}}))},
    {"presentation", presentationSchema},
    {"splits", splitSchema},
    {"hotkeys", object(with(fields({"version"}), {{"bindings", bindingsSchema}}))},
    {"rules", rulesSchema},
    {"commands", array(32, commandSchema)},
});

namespace {

// The same three-scalar shape is reused under each provider key below.
const validator providerScopes = object(fields({"global", "channel", "live"}));

}  // namespace

const validator providerSchema =
    object(with(fields({"version", "animated", "scale", "sevenTVEventAPI", "images", "zeroWidth",
                        "stackBits", "scaleEmotesByLineHeight", "showUnlistedSevenTV",
                        "removeSpacesBetweenEmotes", "tooltipScale"}),
                {
                    {"activity", object(fields({"BTTV", "7TV"}))},
                    {"ffzRoleArtwork", object(fields({"moderator", "vip"}))},
                    {"badges", object(fields({"globalAuthority", "channelAuthority", "subscription",
                                              "predictions", "vanity"}))},
                    {"cosmetics", object(fields({"FFZ", "Chatterino", "BTTV", "7TV"}))},
                    {"providers", object({
                                      {"7TV", providerScopes},
                                      {"BTTV", providerScopes},
                                      {"FFZ", providerScopes},
                                      {"Twitch", providerScopes},
                                  })},
                }));

const validator linkSchema = object(fields(
    {"version", "enabled", "tooltip", "thumbnails", "doubleClick", "unshorten", "lowercaseDomains",
     "emoteTooltip", "thumbnailSize", "streamSize", "searchEnabled", "engineURL", "engineName"}));

// Five nested sections, each reusing a schema above, and no scalar members of its own.
const validator preferencesSchema = object({
    {"display", displaySchema},
    {"presentation", presentationSchema},
    {"picker", pickerSchema},
    {"provider", providerSchema},
    {"links", linkSchema},
});

}  // namespace murlow::devicesync
