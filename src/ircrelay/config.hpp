// Reading and checking the owner's network file. Package-internal; Load and Service::New are
// the public faces.
#pragma once

#include <string_view>
#include <vector>

#include "ircrelay/relay.hpp"

namespace murlow::ircrelay {

inline constexpr std::size_t kMaxConfigBytes = 32 * 1024;
inline constexpr std::size_t kMaxNetworks = 8;
inline constexpr std::size_t kMaxChannels = 8;

// One JSON array of network objects with no unknown members, not yet checked.
core::Result<std::vector<Network>> decodeNetworks(std::string_view text);

// The networks with every rule checked and each password read from its variable.
core::Result<std::vector<Network>> checkNetworks(std::vector<Network> networks, const Getenv& env);

}  // namespace murlow::ircrelay
