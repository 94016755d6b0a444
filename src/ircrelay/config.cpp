/*
 * Loads the owner's IRC network file and checks it. Load reads at most one byte past
 * kMaxConfigBytes. decodeNetworks turns the JSON array into Network records without judging their
 * values. checkNetworks then applies the rules to each network in order: identity, a public
 * literal address, channels, and a password taken from the environment. Any failure rejects the
 * whole list with a single fixed error.
 */
#include "ircrelay/config.hpp"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/json_reader.hpp"
#include "ircrelay/names.hpp"
#include "net/address.hpp"

namespace murlow::ircrelay {
namespace {

const core::Error errTooLarge{"IRC configuration exceeds 32 KiB"};
const core::Error errInvalid{"invalid IRC configuration"};
const core::Error errTooMany{"IRC limit: eight owner-configured networks"};
const core::Error errIdentity{"invalid owner IRC endpoint/identity"};
const core::Error errNotPublic{"IRC endpoints must be public TLS destinations"};
const core::Error errChannel{"invalid or duplicate approved IRC channel"};
const core::Error errEnvName{"invalid IRC credential environment key"};
const core::Error errEnvValue{"IRC credential environment key missing or invalid"};

// An array of objects, one of whose members is an array of strings.
constexpr std::size_t kFileDepth = 3;
// Upper bound on a password read from the environment, in bytes.
constexpr std::size_t kMaxPassword = 256;

core::Result<void> decodeNetwork(const boost::json::value& v, Network& n) {
  core::ObjectReader r(v);
  r.Optional("id", n.id)
      .Optional("name", n.name)
      .Optional("host", n.host)
      .Optional("port", n.port)
      .Optional("account", n.account)
      .Optional("nick", n.nick)
      .Optional("channels", n.channels)
      .Optional("passwordEnv", n.passwordEnv);
  return r.Finish();
}

bool identityValid(const Network& n, const std::set<std::string, std::less<>>& ids) {
  // `ids` holds the ids of the networks checked before this one, so a repeated id fails here.
  return identifier(n.id) && !ids.contains(n.id) && !n.name.empty() && n.name.size() <= 64 &&
         hostName(n.host) && n.host.find("..") == std::string::npos && n.port >= 1 &&
         n.port <= 65535 && accountID(n.account) && nickname(n.nick) && !n.channels.empty() &&
         n.channels.size() <= kMaxChannels;
}

bool passwordValid(std::string_view p) {
  // The explicit length 3 keeps the NUL in the set. A view built from the literal alone would stop
  // at the NUL and search only CR and LF.
  return !p.empty() && p.size() <= kMaxPassword &&
         p.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

core::Result<std::vector<Network>> decodeNetworks(std::string_view text) {
  auto parsed = core::ParseJson(text, {.max_bytes = kMaxConfigBytes, .max_depth = kFileDepth});
  // A parse failure and a root that is not an array give the same error. The parser's own message
  // is dropped.
  if (!parsed || !parsed->is_array()) return errInvalid;
  std::vector<Network> out;
  for (const auto& v : parsed->as_array()) {
    Network n;
    // One undecodable entry rejects the whole file.
    if (!decodeNetwork(v, n)) return errInvalid;
    out.push_back(std::move(n));
  }
  return out;
}

core::Result<std::vector<Network>> Load(const std::string& path) {
  // An empty path means no networks configured, which is not an error.
  if (path.empty()) return std::vector<Network>{};
  std::ifstream file(path, std::ios::binary);
  if (!file) return core::Errorf("open {}: cannot read the file", path);
  // The buffer is one byte larger than the limit. A 32768-byte file gives gcount 32768 and passes,
  // while a longer one fills the buffer, gives 32769 and is rejected below.
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of a shorter file sets eof and fail but not bad, so short files go on.
  if (file.bad()) return errTooLarge;
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) return errTooLarge;
  return decodeNetworks(text);
}

core::Result<std::vector<Network>> checkNetworks(std::vector<Network> networks, const Getenv& env) {
  if (networks.size() > kMaxNetworks) return errTooMany;
  std::set<std::string, std::less<>> ids;
  for (Network& n : networks) {
    if (!identityValid(n, ids)) return errIdentity;
    ids.insert(n.id);
    boost::system::error_code ec;
    // Only a host that is an IP literal is checked here. A host name fails make_address, sets `ec`
    // and passes; its resolved addresses are checked for being public when dialing.
    const auto literal = boost::asio::ip::make_address(n.host, ec);
    if (!ec && !net::PublicAddress(literal)) return errNotPublic;
    // Duplicate channels are judged by canonical(c), not by the raw text.
    std::set<std::string> seen;
    for (const auto& c : n.channels) {
      if (!channel(c) || !seen.insert(canonical(c)).second) return errChannel;
    }
    // A file never carries a password; only the variable does.
    n.password.clear();
    if (!n.passwordEnv.empty()) {
      if (!envName(n.passwordEnv)) return errEnvName;
      auto value = env(n.passwordEnv);
      // A missing variable and an invalid value give the same error.
      if (!value || !passwordValid(*value)) return errEnvValue;
      n.password = std::move(*value);
    }
  }
  return networks;
}

}  // namespace murlow::ircrelay
