// The slash commands a signed-in user may type into chat, and the identifier shapes the send
// route shares with them.
//
// parseCommand is a pure function of the text: it knows exactly the supported commands and
// refuses everything else with the sentence the user is shown. It never contacts Twitch, so
// the send route runs it before taking any lock, and again when the command is carried out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/identifiers.hpp"

namespace murlow::auth {

struct chatCommand {
  std::string name;            // lower case; "/untimeout" reads as "/unban"
  std::string_view scope;      // the Twitch scope the command needs
  std::string target;          // a login, a numeric user ID (/banid) or a message ID (/delete)
  std::string reason;          // the remaining words joined with single spaces
  std::string text;            // free text, or the lower-cased colour of /color
  std::int64_t duration = -1;  // seconds (minutes for /followers); -1: none
};

// `text` is the trimmed chat line, beginning with the command word.
core::Result<chatCommand> parseCommand(std::string_view text);

// A Twitch login: ^[a-z0-9_]{1,25}$.
bool validLogin(std::string_view s);
// A chat message ID: ^[A-Za-z0-9_-]{1,128}$.
bool validMessageID(std::string_view s);
// A browser's request ID: ^[A-Za-z0-9_-]{16,64}$.
bool validRequestID(std::string_view s);
using core::numericID;
// Bounded plain text: not empty, no white space at either end, valid UTF-8, at most `max`
// code points, no control character.
bool pollText(std::string_view s, std::size_t max);
// A Latin-1 control character (C0, DEL, C1) anywhere in valid UTF-8 text.
bool hasControl(std::string_view s);

}  // namespace murlow::auth
