/*
 * Turns one typed chat line into a chatCommand, or into the refusal sentence the user is shown.
 * parseCommand splits the line into white-space words with fields, lower-cases the command word,
 * finds it in kCommands to get its scope and Shape, and hands the words and the trimmed remainder
 * to readArguments. readArguments then fills target, reason, text or duration according to that
 * Shape. The identifier and text checks at the end (validLogin, pollText and the others) are
 * shared with the send route. Nothing here keeps state between calls.
 */
#include "auth/command_grammar.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "core/utf8.hpp"

namespace murlow::auth {

namespace {

// How a command reads its arguments.
enum class Shape {
  kWhisper,
  kAction,
  kBan,
  kTimeout,
  kUnban,
  kBanID,
  kWarn,
  kUser,  // exactly one login: "use <name> username"
  kNone,  // no arguments
  kDelete,
  kColor,
  kSlow,
  kFollowers,
  kSuspicious,
  kAnnounce,
  kTitle,
  kGame,
  kMarker,
  kCommercial,
};

// One supported command: the exact lower-case word that is matched, the scope copied into
// chatCommand.scope, and the Shape that picks readArguments' branch.
struct commandSpec {
  std::string_view name;
  std::string_view scope;
  Shape shape;
};

constexpr std::string_view kBanScope = "moderator:manage:banned_users";
constexpr std::string_view kSettingsScope = "moderator:manage:chat_settings";
constexpr std::string_view kBroadcastScope = "channel:manage:broadcast";

// The array's size must equal the number of entries. Lookup is a linear find_if on the name, so
// every name must be unique. "/untimeout" has no entry of its own because parseCommand renames it
// first.
constexpr std::array<commandSpec, 47> kCommands = {{
    {"/w", "user:manage:whispers", Shape::kWhisper},
    {"/me", "chat:edit", Shape::kAction},
    {"/ban", kBanScope, Shape::kBan},
    {"/timeout", kBanScope, Shape::kTimeout},
    {"/unban", kBanScope, Shape::kUnban},
    {"/banid", kBanScope, Shape::kBanID},
    {"/warn", "moderator:manage:warnings", Shape::kWarn},
    {"/mod", "channel:manage:moderators", Shape::kUser},
    {"/unmod", "channel:manage:moderators", Shape::kUser},
    {"/vip", "channel:manage:vips", Shape::kUser},
    {"/unvip", "channel:manage:vips", Shape::kUser},
    {"/raid", "channel:manage:raids", Shape::kUser},
    {"/unraid", "channel:manage:raids", Shape::kNone},
    {"/block", "user:manage:blocked_users", Shape::kUser},
    {"/unblock", "user:manage:blocked_users", Shape::kUser},
    {"/shoutout", "moderator:manage:shoutouts", Shape::kUser},
    {"/clear", "moderator:manage:chat_messages", Shape::kNone},
    {"/delete", "moderator:manage:chat_messages", Shape::kDelete},
    {"/color", "user:manage:chat_color", Shape::kColor},
    {"/slow", kSettingsScope, Shape::kSlow},
    {"/slowoff", kSettingsScope, Shape::kNone},
    {"/followers", kSettingsScope, Shape::kFollowers},
    {"/followersoff", kSettingsScope, Shape::kNone},
    {"/emoteonly", kSettingsScope, Shape::kNone},
    {"/emoteonlyoff", kSettingsScope, Shape::kNone},
    {"/subscribers", kSettingsScope, Shape::kNone},
    {"/subscribersoff", kSettingsScope, Shape::kNone},
    {"/uniquechat", kSettingsScope, Shape::kNone},
    {"/uniquechatoff", kSettingsScope, Shape::kNone},
    {"/r9kbeta", kSettingsScope, Shape::kNone},
    {"/r9kbetaoff", kSettingsScope, Shape::kNone},
    {"/shield", "moderator:manage:shield_mode", Shape::kNone},
    {"/shieldoff", "moderator:manage:shield_mode", Shape::kNone},
    {"/monitor", "moderator:manage:suspicious_users", Shape::kSuspicious},
    {"/unmonitor", "moderator:manage:suspicious_users", Shape::kSuspicious},
    {"/restrict", "moderator:manage:suspicious_users", Shape::kSuspicious},
    {"/unrestrict", "moderator:manage:suspicious_users", Shape::kSuspicious},
    {"/announce", "moderator:manage:announcements", Shape::kAnnounce},
    {"/announceblue", "moderator:manage:announcements", Shape::kAnnounce},
    {"/announcegreen", "moderator:manage:announcements", Shape::kAnnounce},
    {"/announceorange", "moderator:manage:announcements", Shape::kAnnounce},
    {"/announcepurple", "moderator:manage:announcements", Shape::kAnnounce},
    {"/settitle", kBroadcastScope, Shape::kTitle},
    {"/setgame", kBroadcastScope, Shape::kGame},
    {"/marker", kBroadcastScope, Shape::kMarker},
    {"/clip", "clips:edit", Shape::kNone},
    {"/commercial", "channel:edit:commercial", Shape::kCommercial},
}};

// Compared after asciiLower, so "Blue" and "BLUE" both match "blue".
constexpr std::array<std::string_view, 15> kNamedColors = {
    "blue",        "blue_violet", "cadet_blue", "chocolate",    "coral",
    "dodger_blue", "firebrick",   "golden_rod", "green",        "hot_pink",
    "orange_red",  "red",         "sea_green",  "spring_green", "yellow_green"};

// Seconds: 14 days × 86400 = 1209600, the largest /timeout duration.
constexpr std::int64_t kMaxTimeout = 1209600;
// Limits in code points, not bytes, as pollText counts them; /settitle and /marker use this one.
constexpr std::size_t kTitleLength = 140;
constexpr std::size_t kGameLength = 200;

// Non-ASCII letters are left as they are, so they never turn into a valid login.
std::string asciiLower(std::string_view s) {
  // Only the bytes A–Z change. UTF-8 lead and continuation bytes are 0x80 or above, so multi-byte
  // characters pass through untouched.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The words of `text`, split at runs of white space.
std::vector<std::string_view> fields(std::string_view text) {
  // Each word is a view into `text`, which parseCommand relies on to find where the arguments
  // begin. Example: "/ban  bob  spam" gives {"/ban", "bob", "spam"}.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (std::size_t w = core::SpaceAt(text, i)) i += w;
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && core::SpaceAt(text, i) == 0) {
      // Advancing by at least one byte keeps the loop moving on an invalid byte, where the decoded
      // size may be 0.
      i += std::max<std::size_t>(core::DecodeRune(text.substr(i)).size, 1);
    }
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Rebuilds words[from..] with single spaces, so spacing in the original is lost. Example:
// {"/ban","bob","too","loud"} from 2 gives "too loud"; a `from` at or past the end gives "".
std::string joined(const std::vector<std::string_view>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// A decimal integer with an optional sign, as the user typed it.
std::optional<std::int64_t> integer(std::string_view s) {
  std::string_view digits = s;
  // The digits are checked before parsing, so a lone "+" or "-", "12a" and " 5" are all refused.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), digit)) return std::nullopt;
  // from_chars accepts a leading '-' but not a '+', so only '+' is stripped. "+600" reads as 600,
  // and "-5" reads as -5 for the caller's range check. A value past int64 makes from_chars fail,
  // and the result is nullopt.
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The login a user argument names: one leading at-sign removed, lower-cased.
std::optional<std::string> userArgument(std::string_view word) {
  // Only one '@' is removed, so "@@bob" fails validLogin. "@Bob" becomes "bob".
  if (word.starts_with('@')) word.remove_prefix(1);
  std::string login = asciiLower(word);
  if (!validLogin(login)) return std::nullopt;
  return login;
}

// A template, not a function pointer, so the byte test inlines: long ID lists check every byte.
template <class Test>
bool allOf(std::string_view s, std::size_t min, std::size_t max, Test ok) {
  // The bounds count bytes, and the test sees each byte alone.
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), ok);
}

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool hexColor(std::string_view s) {
  // '#' followed by six hex digits in either case. Callers lower-case first, so the stored colour
  // is lower case.
  return s.size() == 7 && s[0] == '#' && std::all_of(s.begin() + 1, s.end(), [](char c) {
           return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

core::Error refuse(std::string_view text) {
  return core::Error::New(std::string(text));
}

// Reads the arguments of `c`, whose spec is `spec`. `words` holds the command word first.
core::Result<void> readArguments(chatCommand& c, Shape shape,
                                 const std::vector<std::string_view>& words,
                                 std::string_view rest) {
  // n counts the command word, so n == 2 means exactly one argument.
  const std::size_t n = words.size();
  // Reads words[1]; each caller checks n >= 2 first.
  auto user = [&]() -> core::Result<void> {
    auto login = userArgument(words[1]);
    if (!login) return refuse("invalid Twitch username");
    c.target = std::move(*login);
    return core::Ok();
  };
  // An optional numeric argument within [min, max], else `fallback`.
  auto number = [&](std::int64_t min, std::int64_t max,
                    std::int64_t fallback) -> core::Result<void> {
    if (n > 2) return refuse("use one numeric argument");
    // The fallback is stored before the argument check, so a bare command keeps it. Example:
    // "/slow" gives 30, "/slow 2" is refused, and "/followers 10" gives 10.
    c.duration = fallback;
    if (n < 2) return core::Ok();
    auto v = integer(words[1]);
    if (!v || *v < min || *v > max) return refuse("command duration is outside the allowed range");
    c.duration = *v;
    return core::Ok();
  };
  switch (shape) {
    case Shape::kWhisper: {
      if (n < 3) return refuse("use /w username message");
      auto login = userArgument(words[1]);
      if (!login) return refuse("invalid whisper recipient");
      c.target = std::move(*login);
      // rest starts with the recipient word, so cutting its length and trimming leaves the message
      // with its inner spacing. Example: "/w @Bob  hi  there" gives target "bob" and text "hi
      // there".
      c.text = core::TrimSpace(rest.substr(words[1].size()));
      return core::Ok();
    }
    case Shape::kAction:
    case Shape::kAnnounce:
      if (n < 2) {
        return refuse(shape == Shape::kAction ? "specify action text"
                                              : "specify announcement text");
      }
      // The whole remainder is kept verbatim, not rejoined from words.
      c.text = rest;
      return core::Ok();
    case Shape::kBan:
    case Shape::kTimeout:
    case Shape::kUnban: {
      if (n < 2) return refuse("specify a Twitch username");
      if (auto ok = user(); !ok) return ok;
      if (shape == Shape::kUnban) {
        return n > 2 ? refuse("use /unban username") : core::Ok();
      }
      std::size_t reasonFrom = 2;
      if (shape == Shape::kTimeout) {
        // A timeout with no number lasts 600 seconds. The third word must be a number, so
        // "/timeout bob spam" is refused, while "/timeout bob 60 spam" gives 60 seconds and reason
        // "spam". /ban leaves duration at -1.
        c.duration = 600;
        if (n > 2) {
          auto v = integer(words[2]);
          if (!v || *v < 1 || *v > kMaxTimeout) {
            return refuse("use /timeout username [1–1209600 seconds] [reason]");
          }
          c.duration = *v;
          reasonFrom = 3;
        }
      }
      c.reason = joined(words, reasonFrom);
      return core::Ok();
    }
    case Shape::kBanID:
      // Words are never empty, so words[1][0] exists. A leading zero is refused, so "0123" cannot
      // stand for user 123.
      if (n < 2 || !numericID(words[1]) || words[1][0] == '0') {
        return refuse("use /banid numeric-user-id [reason]");
      }
      c.target = words[1];
      c.reason = joined(words, 2);
      return core::Ok();
    case Shape::kWarn:
      if (n < 3) return refuse("use /warn username reason");
      if (auto ok = user(); !ok) return ok;
      c.reason = joined(words, 2);
      return core::Ok();
    case Shape::kUser:
      // The message names the typed command, e.g. "use /vip username".
      if (n != 2) return refuse("use " + c.name + " username");
      return user();
    case Shape::kSuspicious:
      if (n != 2) return refuse("use one Twitch username for monitor/restrict actions");
      return user();
    case Shape::kNone:
      return n > 1 ? refuse("this command takes no arguments") : core::Ok();
    case Shape::kDelete:
      if (n != 2 || !validMessageID(words[1])) return refuse("use /delete message-id");
      c.target = words[1];
      return core::Ok();
    case Shape::kColor: {
      if (n != 2) return refuse("use /color named-color or #RRGGBB");
      // The argument is lower-cased before both tests, so a hex colour is stored as "#aabbcc"
      // whatever case was typed.
      std::string color = asciiLower(words[1]);
      if (!hexColor(color) &&
          std::find(kNamedColors.begin(), kNamedColors.end(), color) == kNamedColors.end()) {
        return refuse("invalid Twitch chat color");
      }
      c.text = std::move(color);
      return core::Ok();
    }
    case Shape::kSlow:
      return number(3, 120, 30);
    case Shape::kFollowers:
      return number(0, 129600, 0);
    case Shape::kTitle:
    case Shape::kGame:
    case Shape::kMarker: {
      const std::size_t max = shape == Shape::kGame ? kGameLength : kTitleLength;
      // Only /marker may be empty. Otherwise the remainder must pass pollText, which limits
      // /setgame to 200 code points and the others to 140.
      if (!(shape == Shape::kMarker && rest.empty()) && !pollText(rest, max)) {
        return refuse("use a bounded plain broadcaster description/title/category");
      }
      c.text = rest;
      return core::Ok();
    }
    case Shape::kCommercial: {
      if (n > 2) return refuse("use one numeric argument");
      // Accepted lengths are 30, 60, 90, 120, 150 and 180 seconds, with 30 when none is given.
      // "/commercial 45" passes the range test but fails the multiple-of-30 test.
      c.duration = 30;
      if (n < 2) return core::Ok();
      auto v = integer(words[1]);
      if (!v || *v < 30 || *v > 180) return refuse("command duration is outside the allowed range");
      if (*v % 30 != 0) return refuse("commercial duration must be a multiple of 30 seconds");
      c.duration = *v;
      return core::Ok();
    }
  }
  // Every Shape has a case above, so this is reached only for a value outside the enumerators.
  return refuse("unsupported slash command; open Help for supported commands");
}

}  // namespace

core::Result<chatCommand> parseCommand(std::string_view text) {
  const std::vector<std::string_view> words = fields(text);
  // An empty or all-white-space line has no command word.
  if (words.empty()) return refuse("empty command");
  chatCommand c;
  // Lower-casing the word lets "/BAN" match "/ban". The arguments keep their case until their own
  // branch folds them.
  c.name = asciiLower(words[0]);
  if (c.name == "/untimeout") c.name = "/unban";
  auto spec = std::find_if(kCommands.begin(), kCommands.end(),
                           [&](const commandSpec& s) { return s.name == c.name; });
  if (spec == kCommands.end()) {
    return refuse("unsupported slash command; open Help for supported commands");
  }
  c.scope = spec->scope;
  // The words are views into `text`: the rest begins where the command word ends.
  const std::size_t after =
      static_cast<std::size_t>(words[0].data() - text.data()) + words[0].size();
  std::string_view rest = core::TrimSpace(text.substr(after));
  // On a refusal the partly filled command is dropped and only the error text is returned.
  if (auto ok = readArguments(c, spec->shape, words, rest); !ok) return ok.error();
  return c;
}

bool validLogin(std::string_view s) {
  // Only lower-case letters are allowed, so callers lower-case first, as userArgument does.
  return allOf(s, 1, 25, [](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '_'; });
}

bool validMessageID(std::string_view s) {
  return allOf(s, 1, 128, [](char c) { return idChar(c); });
}

bool validRequestID(std::string_view s) {
  return allOf(s, 16, 64, [](char c) { return idChar(c); });
}

bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C0 controls (below 0x20) and DEL are single bytes.
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      // In valid UTF-8 a C1 control has only this two-byte form. Example: "a" followed by U+0085
      // is 61 C2 85 and counts as a control.
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool pollText(std::string_view s, std::size_t max) {
  // Comparing trimmed and untrimmed sizes rejects white space at either end. UTF-8 is checked
  // before code points are counted.
  return !s.empty() && core::TrimSpace(s).size() == s.size() && core::ValidUtf8(s) &&
         core::CountCodePoints(s) <= max && !hasControl(s);
}

}  // namespace murlow::auth
