// Building the service: configuration checks and normalisation, and the scopes a login asks for.
#include <gtest/gtest.h>

#include "auth/scopes.hpp"
#include "auth/service.hpp"
#include "auth/testing.hpp"
#include "support/loop.hpp"

namespace murlow::auth {
namespace {

// Runs Service::New inside a test loop and, when a service was built, closes it again so no work
// is left running, with a failed Close failing the test; the Result is kept outside the loop so it
// can be returned afterwards.
core::Result<std::unique_ptr<Service>> build(Config cfg) {
  std::optional<core::Result<std::unique_ptr<Service>>> out;
  murlow::testing::RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    out.emplace(Service::New(cfg, scope));
    if (*out) {
      EXPECT_TRUE(co_await (**out)->Close(scope));
    }
  });
  // RunLoop has to drive the coroutine to its end before returning, because dereferencing an empty
  // optional here would be undefined.
  return std::move(*out);
}

TEST(ServiceNew, RefusesWhatIsNoUsableConfiguration) {
  const std::string both = "set both TWITCH_CLIENT_ID and TWITCH_CLIENT_SECRET";
  const std::string origin = "MURLOW_PUBLIC_URL must be an origin";
  const std::string https = "MURLOW_PUBLIC_URL requires HTTPS except on loopback";
  const std::string publicClient =
      "public Twitch clients require a loopback origin and no client secret";
  struct Case {
    Config cfg;
    std::string error;  // "" when New succeeds
  } cases[] = {
      {{.ClientID = "id"}, both},
      {{.ClientSecret = "secret"}, both},
      {{.PublicURL = "https://chat.example"}, ""},
      {{}, origin},
      {{.ClientID = "id", .PublicURL = "http://localhost:8080/", .PublicClient = true}, ""},
      {{.PublicURL = "http://localhost:8080/"}, ""},
      {{.PublicURL = "http://127.0.0.1:8080"}, ""},
      {{.PublicURL = "http://[::1]:8080"}, ""},
      {{.PublicURL = "http://LOCALHOST:8080"}, https},
      {{.PublicURL = "http://chat.example"}, https},
      {{.PublicURL = "ftp://chat.example"}, https},
      {{.PublicURL = "https://chat.example/app"}, origin},
      {{.PublicURL = "https://chat.example/?x=1"}, origin},
      {{.PublicURL = "https://chat.example/#top"}, origin},
      {{.PublicURL = "https://user@chat.example"}, origin},
      {{.PublicURL = "https:///"}, origin},
      {{.PublicURL = "not a url"}, origin},
      {{.ClientID = "id", .PublicURL = "https://chat.example", .PublicClient = true}, publicClient},
      {{.ClientID = "id",
        .ClientSecret = "secret",
        .PublicURL = "http://localhost:8080",
        .PublicClient = true},
       publicClient},
  };
  for (const auto& c : cases) {
    // Labels a failing case with its URL and client id, since the table rows have no names.
    SCOPED_TRACE(c.cfg.PublicURL + " " + c.cfg.ClientID);
    auto s = build(c.cfg);
    // Turning success into "" lets a single comparison check both outcomes.
    EXPECT_EQ(s ? "" : s.error().Text(), c.error);
  }
}

// From the table, zero selects the defaults 12 and 96, negatives become 1, subscriptions are
// capped at 96 and workspace channels at 24 and also at the subscription count, so {30, 200} gives
// {24, 96} and {24, 8} gives {8, 8}.
TEST(ServiceNew, NormalisesCountsAndOrigin) {
  struct Case {
    int workspace, subscriptions, wantWorkspace, wantSubscriptions;
  } cases[] = {
      {0, 0, 12, 96}, {30, 200, 24, 96}, {24, 8, 8, 8}, {-3, -5, 1, 1}, {5, 96, 5, 96},
  };
  for (const auto& c : cases) {
    auto s = build({.WorkspaceChannels = c.workspace,
                    .ChatSubscriptions = c.subscriptions,
                    .PublicURL = "https://chat.example"});
    ASSERT_TRUE(s);
    EXPECT_EQ(ServiceTesting::config(**s).WorkspaceChannels, c.wantWorkspace);
    EXPECT_EQ(ServiceTesting::config(**s).ChatSubscriptions, c.wantSubscriptions);
  }
  // The origin is stored with its scheme and port, the host in lowercase, IPv6 brackets kept and a
  // trailing slash dropped.
  struct Origin {
    std::string url, want;
  } origins[] = {
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://Chat.EXAMPLE", "https://chat.example"},
      {"https://CHAT.example:8443/", "https://chat.example:8443"},
      {"http://[::1]:8080", "http://[::1]:8080"},
  };
  for (const auto& o : origins) {
    auto s = build({.PublicURL = o.url});
    ASSERT_TRUE(s) << o.url;
    EXPECT_EQ(ServiceTesting::origin(**s), o.want);
    // No client id or secret is set in these configs, so no app credentials may be reported.
    EXPECT_FALSE((*s)->HasAppCredentials());
  }
}

// Each consent key adds its scope words after kBaseScopes in a fixed order, not the query's order,
// and a value it does not know is refused with that key's own message; an empty value adds
// nothing, only the first of repeated keys counts, and two keys naming the same scope add it once.
TEST(Scopes, ConsentGroupsAppendInOrderOrRefuse) {
  const std::string base(kBaseScopes);
  struct Case {
    std::string query;
    std::string want;  // appended to the base, or the refusal
    bool refused = false;
  } cases[] = {
      {"", ""},
      {"broadcast=manage", " channel:manage:broadcast clips:edit channel:edit:commercial"},
      {"broadcast=read", "Invalid broadcaster consent", true},
      {"predictions=x", "Invalid prediction consent", true},
      {"polls=read", "Invalid poll consent", true},
      {"suspicious=manage", "Invalid suspicious-user consent", true},
      {"feedback=yes", "Invalid own-message feedback consent", true},
      {"context=1", "Invalid public context consent", true},
      {"automod=manage", "Invalid AutoMod consent", true},
      {"moderation=write", "Invalid moderation consent", true},
      {"discovery=all", "Invalid discovery consent", true},
      {"discovery=chatters", " moderator:read:chatters"},
      {"discovery=follows&discovery=chatters", " user:read:follows"},
      {"feedback=read&context=read", " user:read:chat"},
      {"context=read", " user:read:chat"},
      {"polls=&automod=read&predictions=manage&suspicious=read&moderation=read",
       " channel:manage:predictions moderator:read:suspicious_users "
       "moderator:manage:suspicious_users moderator:manage:automod user:read:moderated_channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto scopes = ConsentScopes(net::QueryValues::Parse(c.query));
    if (c.refused) {
      ASSERT_FALSE(scopes);
      EXPECT_EQ(scopes.error().Text(), c.want);
    } else {
      ASSERT_TRUE(scopes);
      // A successful result is exactly the base plus the appended text, which is why every
      // expected tail begins with a space.
      EXPECT_EQ(*scopes, base + c.want);
    }
  }
}

// Granted scopes are appended in a fixed order whatever order they were granted in, one already
// present such as user:read:chat is not repeated, and chat:read and channel:read:polls are not
// appended at all.
TEST(Scopes, KeptScopesComeBackOnceInFixedOrder) {
  std::string scopes = std::string(kBaseScopes) + " user:read:chat";
  KeepGrantedScopes(scopes, {"clips:edit", "channel:manage:polls", "user:read:chat", "chat:read",
                             "user:read:follows", "channel:read:polls"});
  EXPECT_EQ(scopes, std::string(kBaseScopes) +
                        " user:read:chat user:read:follows channel:manage:polls clips:edit");
  // HasWord matches whole space-separated words only, so "b:c" is not found inside "b:cd".
  EXPECT_TRUE(HasWord("a b:c d", "b:c"));
  EXPECT_FALSE(HasWord("a b:cd", "b:c"));
}

}  // namespace
}  // namespace murlow::auth
