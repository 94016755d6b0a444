// The name rules of the relay: which ids, accounts, nicks, channels, hosts, variable names
// and request IDs are acceptable, and the IRC case mapping under which two nicks or channels
// are the same. Package-internal.
#pragma once

#include <string>
#include <string_view>

namespace murlow::ircrelay {

// ^[a-z][a-z0-9-]{0,31}$: network ids, in the file and in requests.
bool identifier(std::string_view s);
// ^[1-9][0-9]{0,19}$: the Twitch account allowed to use a network.
bool accountID(std::string_view s);
// A letter or one of _[]\`^{|}, then up to 29 letters, digits or _-[]\`^{|}.
bool nickname(std::string_view s);
// "#" then 1 to 49 letters, digits or _-[]\`^{|}.
bool channel(std::string_view s);
// ^[a-z0-9][a-z0-9.-]{0,252}$.
bool hostName(std::string_view s);
// ^[A-Z][A-Z0-9_]{0,63}$.
bool envName(std::string_view s);
// ^[a-zA-Z0-9_-]{1,64}$.
bool requestID(std::string_view s);

// Lower case with []\~ folded onto {}|^.
std::string canonical(std::string_view name);
bool sameName(std::string_view a, std::string_view b);

}  // namespace murlow::ircrelay
