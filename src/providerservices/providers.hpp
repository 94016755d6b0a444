// The optional emote providers an operator may enable next to Twitch's own emotes, and the
// check that a browser's refresh selection names only enabled ones. Lists are parsed once
// from settings or a query; nothing here keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace murlow::providerservices {

// One of exactly BTTV and SevenTV, spelled as below (case matters). Kept as text because it
// is written to JSON as is.
using Provider = std::string;

inline constexpr std::string_view BTTV = "BTTV";
inline constexpr std::string_view SevenTV = "7TV";

// Comma-separated providers, white space around each allowed, each at most once, order kept.
// The empty text is the empty list.
core::Result<std::vector<Provider>> Parse(std::string_view text);

// True when `provider` is BTTV or SevenTV and is in `list`.
bool Allows(const std::vector<Provider>& list, std::string_view provider);

}  // namespace murlow::providerservices
