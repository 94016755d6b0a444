// The owner's network file: its size, its shape, and every rule a network must meet.
#include "ircrelay/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace murlow::ircrelay {
namespace {

// One network that passes every check; the first "libera" in it is the id value, which file()
// relies on when renaming copies.
const char* const kNetwork =
    R"({"id":"libera","name":"Libera","host":"irc.libera.chat","port":6697,)"
    R"("account":"1001","nick":"relaybot","channels":["#murlow"]})";

// Builds a JSON array of `networks` copies of kNetwork with ids net0, net1 and so on, so the ids
// stay unique; file(0) gives "[]".
std::string file(std::size_t networks) {
  std::string out = "[";
  for (std::size_t i = 0; i < networks; ++i) {
    std::string n = kNetwork;
    // find returns the first match, the id; name and host keep their text, so copies differ only
    // in id.
    n.replace(n.find("libera"), 6, "net" + std::to_string(i));
    out += (i ? "," : "") + n;
  }
  return out + "]";
}

// Overwrites the same irc.json on each call and returns "" when Load succeeds, otherwise the error
// text, so one string compares both outcomes.
std::string loadError(const testing::TempDir& dir, const std::string& text) {
  const std::string path = dir.path() + "/irc.json";
  std::ofstream(path, std::ios::binary) << text;
  auto loaded = Load(path);
  return loaded ? "" : loaded.error().Text();
}

TEST(RelayConfig, LoadRefusesLargeFilesAndAnythingButOneArrayOfKnownMembers) {
  testing::TempDir dir;
  // 32,769 bytes of valid JSON: refused for its size alone.
  std::string big = file(1);
  // The spaces go just after "[", which keeps the JSON valid while padding the whole text to
  // exactly 32769 bytes: an N-byte file(1) gets 32769 - N spaces.
  big.insert(1, std::string(32769 - big.size(), ' '));
  EXPECT_EQ(loadError(dir, big), "IRC configuration exceeds 32 KiB");
  std::string fits = file(1);
  // Exactly 32768 bytes loads, so the limit includes 32 KiB itself.
  fits.insert(1, std::string(32768 - fits.size(), ' '));
  EXPECT_EQ(loadError(dir, fits), "");

  // Each input fails with the same message: two arrays, trailing text, an unknown member, members
  // differing only in case, a fractional or string port, a non-array or nested channel list, a
  // top-level object, null, empty text and 16000 levels of nesting.
  for (const std::string& bad : {
           file(1) + file(1),
           file(1) + " x",
           std::string(R"([{"id":"a","extra":1}])"),
           std::string(R"([{"id":"a","Id":"b"}])"),
           std::string(R"([{"port":6697.5}])"),
           std::string(R"([{"port":"6697"}])"),
           std::string(R"([{"channels":"#a"}])"),
           std::string(R"([{"channels":[["#a"]]}])"),
           std::string(R"({"id":"a"})"),
           std::string("null"),
           std::string(""),
           std::string(16000, '[') + std::string(16000, ']'),
       }) {
    EXPECT_EQ(loadError(dir, bad), "invalid IRC configuration") << bad.substr(0, 60);
  }
  // An empty path means no networks rather than an error, while a path to a missing file is an
  // error.
  auto none = Load("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(Load(dir.path() + "/missing.json"));
}

// Baseline that checks clean with an environment lacking every variable; each case below changes
// one field, so a failure points at that field's rule.
Network valid() {
  return {.id = "libera",
          .name = "Libera",
          .host = "irc.libera.chat",
          .port = 6697,
          .account = "1001",
          .nick = "relaybot",
          .channels = {"#murlow"}};
}

TEST(RelayConfig, EveryNetworkRuleHasItsMessage) {
  const std::string identity = "invalid owner IRC endpoint/identity";
  const std::string notPublic = "IRC endpoints must be public TLS destinations";
  const std::string badChannel = "invalid or duplicate approved IRC channel";
  struct tc {
    const char* name;
    void (*change)(Network&);
    std::string want;
  };
  const std::vector<tc> cases = {
      {"valid", [](Network&) {}, ""},
      {"empty id", [](Network& n) { n.id = ""; }, identity},
      {"upper-case id", [](Network& n) { n.id = "Libera"; }, identity},
      {"empty name", [](Network& n) { n.name = ""; }, identity},
      {"name of 65 bytes", [](Network& n) { n.name = std::string(65, 'n'); }, identity},
      {"host with ..", [](Network& n) { n.host = "irc..chat"; }, identity},
      {"host with a port", [](Network& n) { n.host = "irc.chat:6697"; }, identity},
      {"port 0", [](Network& n) { n.port = 0; }, identity},
      {"port 65536", [](Network& n) { n.port = 65536; }, identity},
      {"account 0", [](Network& n) { n.account = "0"; }, identity},
      {"nick with a space", [](Network& n) { n.nick = "relay bot"; }, identity},
      {"no channels", [](Network& n) { n.channels.clear(); }, identity},
      {"nine channels",
       [](Network& n) { n.channels = {"#a", "#b", "#c", "#d", "#e", "#f", "#g", "#h", "#i"}; },
       identity},
      {"private literal", [](Network& n) { n.host = "10.1.2.3"; }, notPublic},
      {"loopback literal", [](Network& n) { n.host = "127.0.0.1"; }, notPublic},
      {"shared literal", [](Network& n) { n.host = "100.64.0.1"; }, notPublic},
      {"public literal", [](Network& n) { n.host = "93.184.216.34"; }, ""},
      {"channel without #", [](Network& n) { n.channels = {"murlow"}; }, badChannel},
      {"channels differing in case",
       [](Network& n) {
         // Channel names are compared without regard to letter case, so these two count as
         // duplicates.
         n.channels = {"#Murlow", "#murlow"};
       },
       badChannel},
      {"channels differing in brackets",
       [](Network& n) {
         // The test expects "[" and "]" to fold into "{" and "}" as letters fold, making these two
         // duplicates as well.
         n.channels = {"#a[1]", "#A{1}"};
       },
       badChannel},
      {"bad variable name", [](Network& n) { n.passwordEnv = "irc_pass"; },
       "invalid IRC credential environment key"},
      {"unset variable", [](Network& n) { n.passwordEnv = "UNSET_PASS"; },
       "IRC credential environment key missing or invalid"},
      {"empty variable", [](Network& n) { n.passwordEnv = "EMPTY_PASS"; },
       "IRC credential environment key missing or invalid"},
      {"variable with a line feed", [](Network& n) { n.passwordEnv = "LF_PASS"; },
       "IRC credential environment key missing or invalid"},
      {"variable of 257 bytes", [](Network& n) { n.passwordEnv = "LONG_PASS"; },
       "IRC credential environment key missing or invalid"},
      {"variable of 256 bytes", [](Network& n) { n.passwordEnv = "FULL_PASS"; }, ""},
  };
  // Fake environment: only these four names are set, and any other name, such as UNSET_PASS, reads
  // as unset; 256 bytes passes where 257 fails.
  const Getenv env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "EMPTY_PASS") return "";
    if (name == "LF_PASS") return "a\nb";
    if (name == "LONG_PASS") return std::string(257, 'p');
    if (name == "FULL_PASS") return std::string(256, 'p');
    return std::nullopt;
  };
  for (const auto& c : cases) {
    Network n = valid();
    c.change(n);
    auto checked = checkNetworks({n}, env);
    EXPECT_EQ(checked ? "" : checked.error().Text(), c.want) << c.name;
  }
}

TEST(RelayConfig, EightNetworksWithUniqueIdsAtMost) {
  const Getenv env = [](const std::string&) { return std::nullopt; };
  // file(8) and file(9) both decode, so the network limit is enforced only by checkNetworks.
  auto eight = decodeNetworks(file(8));
  ASSERT_TRUE(eight);
  EXPECT_TRUE(checkNetworks(*eight, env));
  auto nine = decodeNetworks(file(9));
  ASSERT_TRUE(nine);
  EXPECT_EQ(checkNetworks(*nine, env).error().Text(), "IRC limit: eight owner-configured networks");
  // Two identical copies keep the id "libera" twice, which checkNetworks reports with the identity
  // message rather than a separate one.
  auto twice = decodeNetworks("[" + std::string(kNetwork) + "," + kNetwork + "]");
  ASSERT_TRUE(twice);
  EXPECT_EQ(checkNetworks(*twice, env).error().Text(), "invalid owner IRC endpoint/identity");
}

TEST(RelayConfig, PasswordComesFromTheVariableOnly) {
  auto decoded =
      decodeNetworks(R"([{"id":"a","name":"A","host":"irc.a","port":1,"account":"1","nick":"n",)"
                     R"("channels":["#c"],"passwordEnv":"A_PASS"}])");
  ASSERT_TRUE(decoded);
  // The getenv stub answers "pw" for any name, so the password must come from looking up
  // passwordEnv.
  auto checked =
      checkNetworks(*decoded, [](const std::string&) { return std::optional<std::string>("pw"); });
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->front().password, "pw");
  // A literal password member is refused already at decoding, so a password can never sit in the
  // file itself.
  EXPECT_FALSE(decodeNetworks(R"([{"password":"pw"}])"));
}

}  // namespace
}  // namespace murlow::ircrelay
