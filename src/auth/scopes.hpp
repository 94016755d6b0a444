// The Twitch scopes a sign-in asks for: the base set every login requests, the optional consent
// groups a login may add, and the optional scopes an earlier session keeps, so signing in again
// never drops a consent given before.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/http.hpp"

namespace murlow::auth {

inline constexpr std::string_view kBaseScopes =
    "user:write:chat user:read:emotes chat:read chat:edit moderator:manage:banned_users "
    "moderator:manage:chat_messages moderator:manage:chat_settings "
    "moderator:manage:announcements user:manage:chat_color user:manage:whispers "
    "channel:manage:raids channel:manage:moderators channel:manage:vips "
    "user:manage:blocked_users moderator:manage:shoutouts moderator:manage:warnings "
    "moderator:manage:shield_mode";

// The base scopes from "moderator:manage:banned_users" on, in order: what slash commands need.
inline constexpr std::array<std::string_view, 13> kCommandScopes = {
    "moderator:manage:banned_users",
    "moderator:manage:chat_messages",
    "moderator:manage:chat_settings",
    "moderator:manage:announcements",
    "user:manage:chat_color",
    "user:manage:whispers",
    "channel:manage:raids",
    "channel:manage:moderators",
    "channel:manage:vips",
    "user:manage:blocked_users",
    "moderator:manage:shoutouts",
    "moderator:manage:warnings",
    "moderator:manage:shield_mode"};

// True when the space-separated `text` holds `word` as a whole word.
bool HasWord(std::string_view text, std::string_view word);

// The base scopes with the consent groups of a login's query applied in order. A malformed
// consent fails with the message the browser is shown (status 400).
core::Result<std::string> ConsentScopes(const net::QueryValues& query);

// Appends each optional scope `granted` holds that `scopes` does not, in the fixed order.
void KeepGrantedScopes(std::string& scopes, const std::vector<std::string>& granted);

}  // namespace murlow::auth
