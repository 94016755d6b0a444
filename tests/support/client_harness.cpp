/*
 * Implements ClientHarness. The constructor fixes a loopback address from a free port before any
 * server runs; ChatScene and Accounts produce environment settings; Start launches the binary with
 * a base environment merged with those settings. Open and SignIn drive browser tabs against that
 * address, and the destructor closes browsers before the server process.
 */
#include "support/client_harness.hpp"

#include <filesystem>

#include "support/fake_twitch_api.hpp"
#include "support/page_wait.hpp"

namespace murlow::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ClientHarness::ClientHarness(std::string binary, std::string assets)
    : binary_(std::move(binary)),
      assets_(std::move(assets)),
      address_("127.0.0.1:" + std::to_string(FreePort())) {}

ClientHarness::~ClientHarness() {
  // Clearing browsers before resetting the server makes the close order explicit rather than
  // leaving it to member declaration order.
  browsers_.clear();
  server_.reset();
}

std::map<std::string, std::string> ClientHarness::ChatScene(const FakeTwitchChat& twitch,
                                                            FakeRecentMessages& recent) {
  // The history line is stamped kHistoryMs, older than kLiveMs used by live lines.
  recent.SetHistory("abc", {twitch::Privmsg("abc", "old_timer", "from history", "h1", kHistoryMs)});
  return {{"MURLOW_TWITCH_IRC_URL", twitch.Url()}, {"MURLOW_RECENT_MESSAGES_URL", recent.Url()}};
}

std::map<std::string, std::string> ClientHarness::Accounts(const FakeTwitchApi& api) const {
  // The server refuses a sync directory others may read.
  fs::create_directories(dir_ / "sync");
  // Replacing the permissions with owner_all removes every group and other bit (0700), which the
  // server requires of its sync directory.
  fs::permissions(dir_ / "sync", fs::perms::owner_all, fs::perm_options::replace);
  return {{"TWITCH_CLIENT_ID", std::string(FakeTwitchApi::kClientID)},
          {"TWITCH_CLIENT_SECRET", std::string(FakeTwitchApi::kClientSecret)},
          {"MURLOW_TWITCH_AUTHORIZE_URL", api.AuthorizeURL()},
          {"MURLOW_TWITCH_TOKEN_URL", api.TokenURL()},
          {"MURLOW_TWITCH_VALIDATE_URL", api.ValidateURL()},
          {"MURLOW_TWITCH_HELIX_URL", api.HelixURL()},
          {"MURLOW_SYNC_DIR", dir_ / "sync"},
          {"MURLOW_UPLOAD_DIR", dir_ / "uploads"}};
}

bool ClientHarness::Start(const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::string> env = {
      {"MURLOW_ADDR", address_},
      {"MURLOW_PUBLIC_URL", "http://" + address_},
      {"MURLOW_ENV_FILE", dir_ / "no.env"},
      {"MURLOW_ASSETS", assets_},
  };
  // Assigning after the base entries lets callers' settings override the address, env file or
  // assets.
  for (const auto& [k, v] : settings) env[k] = v;
  server_ = std::make_unique<Process>(binary_, dir_.path(), env);
  // Blocks for up to 20 seconds until the server prints its listening line.
  return server_->WaitForLine("migration preview listening", 20s).has_value();
}

Task<core::Result<BrowserPage>> ClientHarness::Open(const core::Scope& scope, std::string target,
                                                    bool fresh) {
  // A new browser is started when asked or when none exists; otherwise the tab joins the most
  // recently started one.
  if (fresh || browsers_.empty()) {
    auto browser = HeadlessBrowser::Start(30s);
    if (!browser) co_return core::Error::New("browser did not start");
    browsers_.push_back(std::move(browser));
  }
  auto page = co_await BrowserPage::Open(scope, browsers_.back()->DevToolsURL());
  if (!page) co_return page.error();
  auto loaded = co_await page->Navigate("http://" + address_ + target);
  if (!loaded) co_return loaded.error();
  co_return std::move(*page);
}

Task<core::Result<boost::json::value>> ClientHarness::SignIn(BrowserPage& page) {
  // Goes through the login route and then waits until the client is ready, the signed-in element
  // is shown and the user name has text; the final operand of the && chain is the name text.
  auto back = co_await page.Navigate("http://" + address_ + "/api/auth/login");
  if (!back) co_return back.error();
  co_return co_await page.Evaluate(WhenTrue(kClientReady +
                                            " && !document.getElementById('signed-in').hidden && " +
                                            "document.getElementById('user-name').textContent"));
}

}  // namespace murlow::testing
