// The free-form schemas, through documents: fullDocument() holds every schema once; each case
// changes one member and expects the document accepted or refused with the message of the
// record that holds the object.
#include "devicesync/schema.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "devicesync/document.hpp"
#include "devicesync/fixtures.hpp"

namespace murlow::devicesync {
namespace {

// The key lists as the format defines them.
// 45 keys
constexpr std::string_view kDisplayKeys =
    "colour variant shade font size lh weight spacing lines zebra times keywords blocked hidden "
    "hideMode pause self ping notify nbots shadow eonly scrollback anim rbw sub clean cmodes "
    "autoShade rev bartop pn split min hfs hpfs lw links stitle bauto peek yt lkico gifsafe lbls";
// 64 keys
constexpr std::string_view kPresentationKeys =
    "boldScale autoCloseUserPopup autoCloseThreadPopup uiScale showTimestamps timestampFormat "
    "separators alternating fadeHistory lastMessage lastPattern lastColor usernameMode "
    "boldUsernames colorUsernames colorMentions findAllUsernames collapseLines deletedLength "
    "hideModerated hideModerationActions hideDeletionActions hideReplyContext showReplyButton "
    "stripReplyMention showEmptyInput showLength showWait overflow pulseSelf scrollMultiplier "
    "smoothScroll smoothNew pauseHoverSeconds pauseModifier markers hideScrollbar rightClick "
    "modifiedRightClick rightClickModifier mentionAt mentionComma showSendButton hideSettings "
    "hideAccount animateOnlyFocused headerViewers headerTitle headerUptime headerGame showJoins "
    "showParts loadHistory historyLimit mutedChannels showPronouns paneScrollback "
    "overlayBackgroundOpacity overlayShadow overlayShadowOpacity overlayShadowColor "
    "overlayShadowOffsetX overlayShadowOffsetY overlayShadowRadius";
// 13 keys
constexpr std::string_view kRuleKeys =
    "id name enabled field pattern regex caseSensitive action color sound notify inbox scope";
// 8 keys
constexpr std::string_view kSimilarityKeys =
    "enabled threshold windowSeconds maxComparisons sameAuthorExempt selfExempt behavior "
    "highlightSimilar";
// 31 keys
constexpr std::string_view kBindingKeys =
    "palette compose channel-next channel-prev pane-next pane-prev tab-next tab-prev pane-right "
    "pane-left tab-right tab-left accounts workspace reload-emotes reconnect zoom-in zoom-out "
    "pause live history history-global emotes video desktop-playback desktop-overlay stats "
    "settings inbox commands shortcuts";
// 13 keys
constexpr std::string_view kLinkKeys =
    "version enabled tooltip thumbnails doubleClick unshorten lowercaseDomains emoteTooltip "
    "thumbnailSize streamSize searchEnabled engineURL engineName";
// 14 keys
constexpr std::string_view kPickerScalars =
    "emojiStyle emojiCategory emojiTone mixed sort animation seenOnly ages ageRows names zoom hold "
    "holdPlus frozen";
// 7 keys
constexpr std::string_view kPaneScalars = "id target filter reverse pauseHover weight unread";
// 11 keys
constexpr std::string_view kProviderScalars =
    "version animated scale sevenTVEventAPI images zeroWidth stackBits scaleEmotesByLineHeight "
    "showUnlistedSevenTV removeSpacesBetweenEmotes tooltipScale";

// Builds a JSON object that gives every key in the space-separated list the value 1, so one
// document touches each key of a schema. For "a b" the loop yields {"a":1,"b":1}.
std::string allKeys(std::string_view keys) {
  std::istringstream in{std::string(keys)};
  std::string out = "{";
  // The stream read splits on whitespace, so extra spaces in the lists add no empty keys. A comma
  // goes in front only once out holds more than the opening brace, so the first key gets none.
  for (std::string k; in >> k;) out += fmt::format(R"({}"{}":1)", out.size() > 1 ? "," : "", k);
  return out + "}";
}

// Builds a JSON array of n copies of one JSON element, used to probe length limits one below and
// one above each bound. repeat(3, "0.5") gives [0.5,0.5,0.5] and repeat(0, x) gives [].
std::string repeat(std::size_t n, std::string_view element) {
  std::string out = "[";
  // The index test puts a comma before every element but the first.
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{}", i ? "," : "", element);
  return out + "]";
}

// JSON pointers into fullDocument(). kPane names the first pane of the first tab, so the fixture
// must hold at least one tab with one pane.
const std::string kDisplay = "/workspaces/0/settings/display";
const std::string kExtras = "/workspaces/0/settings/extras";
const std::string kSplits = kExtras + "/splits";
const std::string kPane = kSplits + "/tabs/0/panes/0";
const std::string kPreferences = "/preferences";
// The refusal texts. Each case expects the one for the record that holds the object it changes:
// workspace objects under /workspaces, preferences objects under /preferences.
const std::string kWorkspace = "invalid portable workspace";
const std::string kPrefs = "invalid portable preferences";

// One case for EachChange: set parent[key] = value in a fresh copy of the full document, then
// expect acceptance or the given refusal text.
struct Change {
  std::string name;
  std::string parent;  // JSON pointer to an object
  std::string key;
  // Parsed with boost::json::parse when applied, so it must be a complete JSON value such as "1",
  // "null" or "\"text\"".
  std::string value;  // JSON
  std::string error;  // empty: accepted
};

// Returns the full document with one member set. Each call parses the fixture again, so no case
// sees the edits of an earlier one.
std::string changed(const Change& c) {
  boost::json::value d = boost::json::parse(testing::fullDocument());
  boost::system::error_code ec;
  // find_pointer reports a missing path through ec and a null result instead of throwing. That
  // lets a wrong pointer in a case fail that case by name rather than abort the whole test.
  boost::json::value* parent = d.find_pointer(c.parent, ec);
  if (parent == nullptr || !parent->is_object()) {
    ADD_FAILURE() << c.name << ": no object at " << c.parent;
    // ADD_FAILURE has already marked the test failed, so an empty document cannot pass even if it
    // happens to yield the expected refusal.
    return "";
  }
  // operator[] adds the key if it is absent and replaces it if present. The same helper therefore
  // tests both unknown keys and changed values of known ones.
  parent->as_object()[c.key] = boost::json::parse(c.value);
  return boost::json::serialize(d);
}

TEST(Schemas, FullDocumentIsAccepted) {
  // The baseline for EachChange: if the fixture itself were refused, every expected-accepted case
  // would fail for the same reason.
  const auto r = ParseDocument(testing::fullDocument());
  // gtest evaluates the streamed message only on failure, so r.error() is touched only when r
  // holds an error.
  EXPECT_TRUE(r) << r.error().Text();
}

TEST(Schemas, EachChange) {
  // The smallest tab and pane objects the cases repeat. Only the id is given, so the other members
  // of tabs and panes must be optional for the "tabs 8" and "panes 6" cases to be accepted.
  const std::string pane = R"({"id":"p"})";
  const std::string tab = R"({"id":"t"})";
  // Each bound is probed as a pair, the largest accepted value and the next one refused. For
  // example, 32 rules pass and 33 fail, and a 4000-character font passes while 4001 fails. Numbers
  // are probed the same way: the 16-digit value is accepted and 1e16 refused.
  const std::vector<Change> changes = {
      // Every key of the scalar-only schemas, where each schema is used.
      {"all display keys", "/workspaces/0/settings", "display", allKeys(kDisplayKeys), ""},
      {"all presentation keys", kExtras, "presentation", allKeys(kPresentationKeys), ""},
      {"all rule keys", kExtras + "/rules", "rules", "[" + allKeys(kRuleKeys) + "]", ""},
      {"all similarity keys", kExtras + "/rules", "similarity", allKeys(kSimilarityKeys), ""},
      {"all bindings", kExtras + "/hotkeys", "bindings", allKeys(kBindingKeys), ""},
      {"all link keys", kPreferences, "links", allKeys(kLinkKeys), ""},
      {"all picker scalars", kExtras + "/picker", "options", allKeys(kPickerScalars), ""},
      {"all pane scalars", kSplits + "/tabs/0", "panes", "[" + allKeys(kPaneScalars) + "]", ""},
      {"all provider scalars", kPreferences, "provider", allKeys(kProviderScalars), ""},
      {"display in preferences", kPreferences, "display", allKeys(kDisplayKeys), ""},
      {"presentation in preferences", kPreferences, "presentation", allKeys(kPresentationKeys), ""},

      // Scalars.
      {"largest number", kDisplay, "size", "8640000000000000", ""},
      {"number too large", kDisplay, "size", "1e16", kWorkspace},
      {"nested null", kDisplay, "size", "null", kWorkspace},
      {"nested object", kDisplay, "size", "{}", kWorkspace},
      {"nested array", kDisplay, "size", "[1]", kWorkspace},
      {"text of 4000", kDisplay, "font", "\"" + std::string(4000, 'f') + "\"", ""},
      {"text of 4001", kDisplay, "font", "\"" + std::string(4001, 'f') + "\"", kWorkspace},
      {"key case", kDisplay, "Colour", "1", kWorkspace},

      // Extras, member by member.
      {"extras key", kExtras, "theme", "1", kWorkspace},
      {"null picker options", kExtras + "/picker", "options", "null", kWorkspace},
      {"picker enabled 6", kExtras + "/picker/options", "enabled", repeat(6, "1"), kWorkspace},
      {"picker enabled nested", kExtras + "/picker/options", "enabled", "[[1]]", kWorkspace},
      {"picker key", kExtras + "/picker", "docked", "1", kWorkspace},
      {"geometry key", kExtras + "/picker/floating", "size", "1", kWorkspace},
      {"geometry box key", kExtras + "/picker/floating/box", "depth", "1", kWorkspace},
      {"geometry box scalar", kExtras + "/picker/floating", "box", "1", kWorkspace},
      {"video options key", kExtras + "/video/options", "quality", "1", kWorkspace},
      {"video floating", kExtras + "/video/floating", "x", "1", kWorkspace},
      {"resources authors", kExtras + "/resources/authors", "x", "1", kWorkspace},
      {"resources floating", kExtras + "/resources/floating", "x", "1", kWorkspace},
      {"stats key", kExtras + "/stats", "x", "1", kWorkspace},
      {"stats windows", kExtras + "/stats/windows", "x", "1", kWorkspace},
      {"rail floating 3", kExtras + "/rail", "floating", repeat(3, "0.5"), ""},
      {"rail floating 4", kExtras + "/rail", "floating", repeat(4, "1"), kWorkspace},
      {"presentation key", kExtras + "/presentation", "x", "1", kWorkspace},
      {"hotkeys key", kExtras + "/hotkeys", "x", "1", kWorkspace},
      {"binding name", kExtras + "/hotkeys/bindings", "open-all", "1", kWorkspace},
      {"binding value", kExtras + "/hotkeys/bindings", "palette", "{}", kWorkspace},
      {"rules 32", kExtras + "/rules", "rules", repeat(32, "{}"), ""},
      {"rules 33", kExtras + "/rules", "rules", repeat(33, "{}"), kWorkspace},
      {"rule key", kExtras + "/rules/rules/0", "x", "1", kWorkspace},
      {"similarity key", kExtras + "/rules/similarity", "x", "1", kWorkspace},
      {"rules preferences", kExtras + "/rules/preferences", "x", "1", kWorkspace},
      {"commands 32", kExtras, "commands", repeat(32, "{}"), ""},
      {"commands 33", kExtras, "commands", repeat(33, "{}"), kWorkspace},
      {"command key", kExtras + "/commands/0", "x", "1", kWorkspace},

      // Splits, tabs, panes and closed entries.
      {"splits key", kSplits, "x", "1", kWorkspace},
      {"tabs 8", kSplits, "tabs", repeat(8, tab), ""},
      {"tabs 9", kSplits, "tabs", repeat(9, tab), kWorkspace},
      {"tab key", kSplits + "/tabs/0", "x", "1", kWorkspace},
      {"panes 6", kSplits + "/tabs/0", "panes", repeat(6, pane), ""},
      {"panes 7", kSplits + "/tabs/0", "panes", repeat(7, pane), kWorkspace},
      {"pane key", kPane, "x", "1", kWorkspace},
      {"pane channels 6", kPane, "channels", repeat(6, "\"c\""), ""},
      {"pane channels 7", kPane, "channels", repeat(7, "\"c\""), kWorkspace},
      {"pane rules 33", kPane, "rules", repeat(33, "1"), kWorkspace},
      {"null reader", kPane, "reader", "null", ""},
      {"scalar reader", kPane, "reader", "1", kWorkspace},
      {"reader key", kPane + "/reader", "x", "1", kWorkspace},
      {"closed 8", kSplits, "closed", repeat(8, R"({"kind":"tab"})"), ""},
      {"closed 9", kSplits, "closed", repeat(9, R"({"kind":"tab"})"), kWorkspace},
      {"closed tab with its tab", kSplits + "/closed/1", "tab", R"({"id":"t","active":true})", ""},
      {"closed kind window", kSplits + "/closed/0", "kind", "\"window\"", kWorkspace},
      {"closed kind number", kSplits + "/closed/0", "kind", "5", kWorkspace},
      {"closed without kind", kSplits, "closed", R"([{"tab":"t"}])", kWorkspace},
      {"closed pane with scalar pane", kSplits + "/closed/0", "pane", "1", kWorkspace},
      {"closed pane with tab object", kSplits + "/closed/0", "tab", "{}", kWorkspace},
      {"closed tab with a pane", kSplits + "/closed/1", "pane", "{}", kWorkspace},
      {"closed tab with scalar tab", kSplits + "/closed/1", "tab", "\"t\"", kWorkspace},
      {"closed tab key", kSplits + "/closed/1/tab", "x", "1", kWorkspace},

      // Preferences.
      {"preferences sixth member", kPreferences, "video", "{}", kPrefs},
      {"null preferences member", kPreferences, "display", "null", kPrefs},
      {"preferences display key", kPreferences + "/display", "x", "1", kPrefs},
      {"preferences presentation key", kPreferences + "/presentation", "x", "1", kPrefs},
      {"preferences picker key", kPreferences + "/picker", "x", "1", kPrefs},
      {"provider key", kPreferences + "/provider", "x", "1", kPrefs},
      {"provider activity", kPreferences + "/provider/activity", "FFZ", "1", kPrefs},
      {"provider artwork", kPreferences + "/provider/ffzRoleArtwork", "x", "1", kPrefs},
      {"provider badges", kPreferences + "/provider/badges", "predictions", "1", ""},
      {"provider badge key", kPreferences + "/provider/badges", "x", "1", kPrefs},
      {"provider cosmetics", kPreferences + "/provider/cosmetics", "7TV", "1", ""},
      {"provider cosmetics key", kPreferences + "/provider/cosmetics", "x", "1", kPrefs},
      {"provider FFZ scopes", kPreferences + "/provider/providers", "FFZ",
       R"({"global":1,"channel":2,"live":3})", ""},
      {"provider name", kPreferences + "/provider/providers", "YouTube", "{}", kPrefs},
      {"provider scope key", kPreferences + "/provider/providers/7TV", "x", "1", kPrefs},
      {"links key", kPreferences + "/links", "x", "1", kPrefs},
  };
  // Cases run in order, and each parses its own edited copy of the fixture.
  for (const Change& c : changes) {
    const std::string json = changed(c);
    const auto r = ParseDocument(json);
    if (c.error.empty()) {
      // Accepted cases use EXPECT, so later cases still run after a failure.
      EXPECT_TRUE(r) << c.name << ": " << r.error().Text();
    } else {
      // ASSERT stops the test if a refusal case is accepted, because r.error() would not be valid
      // on a success.
      ASSERT_FALSE(r) << c.name;
      // Compares the whole text, so a refusal reported for the wrong record fails, such as
      // workspace in place of preferences.
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace murlow::devicesync
