// Process entry: reads the settings, builds the services in order, serves HTTP until told to
// stop, then shuts down in order.
#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "auth/service.hpp"
#include "config/env_file.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/workers.hpp"
#include "cosmetics/service.hpp"
#include "devicesync/store.hpp"
#include "net/server.hpp"
#include "providerservices/providers.hpp"
#include "server/server.hpp"
#include "uploads/store.hpp"

namespace murlow {
namespace {

using namespace std::chrono_literals;
using core::Result;

constexpr auto kShutdownLimit = 10s;

Result<void> assetsPresent(const std::string& assets) {
  struct stat st {};
  std::string index = assets + "/index.html";
  if (::stat(index.c_str(), &st) != 0) {
    return core::Error("frontend build missing; run npm ci && npm run build in rebuild/web");
  }
  return core::Ok();
}

// Wakes `wake` on the first SIGINT or SIGTERM; later ones have no further effect.
Task<void> waitSignal(asio::signal_set& signals, bool& signalled, core::Scope wake) {
  auto [ec, sig] = co_await signals.async_wait(kAwaitTuple);
  if (ec) co_return;
  signalled = true;
  wake.Cancel();
}

// Serves until the listener stops; its result is kept for run.
Task<void> serve(net::Server& listener, std::optional<Result<void>>& result, core::Scope wake) {
  result = co_await listener.Serve();
  wake.Cancel();
}

// The per-account stores on disk and the cosmetics service, closed on the way out whatever
// happened before.
struct stores {
  std::unique_ptr<uploads::Store> uploads;
  std::unique_ptr<cosmetics::Service> cosmetic;
  std::unique_ptr<devicesync::Store> sync;

  Task<void> Close(const core::Scope& root) {
    if (sync) {
      if (auto closed = co_await sync->Close(); !closed) {
        core::log::Error("sync storage close failed", {{"error", closed.error()}});
      }
    }
    if (cosmetic) (void)co_await cosmetic->Close(root);
    if (uploads && uploads->Enabled()) {
      if (auto closed = co_await uploads->Close(root); !closed) {
        core::log::Error("upload storage close failed", {{"error", closed.error()}});
      }
    }
  }
};

// The account service's settings: sign-in, and Twitch's endpoints (empty takes Twitch's own).
auth::Config accountConfig(int workspaceChannels, int subscriptions) {
  return {
      .WorkspaceChannels = workspaceChannels,
      .ChatSubscriptions = subscriptions,
      .ClientID = config::Get("TWITCH_CLIENT_ID", ""),
      .ClientSecret = config::Get("TWITCH_CLIENT_SECRET", ""),
      .PublicURL = config::Get("MURLOW_PUBLIC_URL", ""),
      .PublicClient = config::Get("TWITCH_PUBLIC_CLIENT", "") == "true",
      .DeviceURL = config::Get("MURLOW_TWITCH_DEVICE_URL", ""),
      .AuthorizeURL = config::Get("MURLOW_TWITCH_AUTHORIZE_URL", ""),
      .TokenURL = config::Get("MURLOW_TWITCH_TOKEN_URL", ""),
      .ValidateURL = config::Get("MURLOW_TWITCH_VALIDATE_URL", ""),
      .HelixURL = config::Get("MURLOW_TWITCH_HELIX_URL", ""),
      .IRCURL = config::Get("MURLOW_TWITCH_IRC_URL", ""),
      .EventSubURL = config::Get("MURLOW_TWITCH_EVENTSUB_URL", ""),
  };
}

// The cosmetic providers, and their catalog addresses where set (else the providers' own).
cosmetics::Config cosmeticsConfig() {
  cosmetics::Config cfg{.Providers = config::Get("MURLOW_COSMETIC_PROVIDERS", "")};
  for (const auto& [provider, setting] :
       {std::pair{cosmetics::kFFZ, "MURLOW_COSMETICS_FFZ_URL"},
        std::pair{cosmetics::kChatterino, "MURLOW_COSMETICS_CHATTERINO_URL"}}) {
    if (std::string url = config::Get(setting, ""); !url.empty()) {
      cfg.Endpoints[std::string(provider)] = url;
    }
  }
  return cfg;
}

Task<Result<void>> run(core::Scope root, core::Workers& workers) {
  if (auto loaded = config::LoadEnv(config::Get("MURLOW_ENV_FILE", "../.env")); !loaded) {
    co_return loaded.error();
  }
  core::log::InitFromEnvironment();

  std::string assets = config::Get("MURLOW_ASSETS", "web/dist");
  if (auto present = assetsPresent(assets); !present) co_return present.error();
  std::string address = config::Get("MURLOW_ADDR", "");

  auto workspace = config::Int("MURLOW_WORKSPACE_CHANNELS", 12, 1, 24);
  if (!workspace) co_return workspace.error();
  auto subscriptions = config::Int("MURLOW_CHAT_SUBSCRIPTIONS", 96, 1, 96);
  if (!subscriptions) co_return subscriptions.error();
  int workspaceChannels = std::min(*workspace, *subscriptions);

  auto providers = providerservices::Parse(config::Get("MURLOW_PROVIDER_SERVICES", ""));
  if (!providers) co_return providers.error();

  auto accountService = auth::Service::New(root, accountConfig(workspaceChannels, *subscriptions));
  if (!accountService) co_return accountService.error();
  std::unique_ptr<auth::Service> account = std::move(*accountService);

  stores built;
  auto uploadStore =
      uploads::Store::New({.Directory = config::Get("MURLOW_UPLOAD_DIR", "")}, workers);
  if (!uploadStore) {
    co_await account->Close();
    co_return uploadStore.error();
  }
  built.uploads = std::move(*uploadStore);

  auto cosmeticsService = cosmetics::Service::New(cosmeticsConfig(), workers);
  if (!cosmeticsService) {
    co_await account->Close();
    co_await built.Close(root);
    co_return cosmeticsService.error();
  }
  built.cosmetic = std::move(*cosmeticsService);

  auto syncStore =
      devicesync::Store::New({.Directory = config::Get("MURLOW_SYNC_DIR", "")}, workers);
  if (!syncStore) {
    co_await account->Close();
    co_await built.Close(root);
    co_return syncStore.error();
  }
  built.sync = std::move(*syncStore);

  server::Server srv(root, {
                               .ProviderServices = *providers,
                               .Sync = built.sync.get(),
                               .Cosmetics = built.cosmetic.get(),
                               .WorkspaceChannels = workspaceChannels,
                               .Subscriptions = *subscriptions,
                               .GiphyAPIKey = config::Get("GIPHY_API_KEY", ""),
                               .Uploads = built.uploads.get(),
                               .Auth = account.get(),
                               .Assets = assets,
                               .IRCURL = config::Get("MURLOW_TWITCH_IRC_URL", ""),
                               .RecentURL = config::Get("MURLOW_RECENT_MESSAGES_URL", ""),
                           });
  net::Handler handler = srv.Handler();

  net::Server listener(root, std::move(handler));
  asio::signal_set signals(root.GetExecutor(), SIGINT, SIGTERM);
  core::TaskGroup tasks(root);
  Result<void> result = core::Ok();

  if (auto bound = listener.Listen(address.empty() ? "127.0.0.1:8080" : address); !bound) {
    result = bound.error();
  } else {
    core::Scope wake = root.Child();
    bool signalled = false;
    std::optional<Result<void>> served;
    tasks.Spawn(waitSignal(signals, signalled, wake));
    tasks.Spawn(serve(listener, served, wake));
    core::log::Info("migration preview listening", {{"address", listener.Address()}});

    co_await wake.Wait();
    if (!signalled) {
      result = served ? *served : Result<void>(net::ErrServerClosed);
    } else {
      co_await srv.Close();
      core::Scope limit = root.WithTimeout(kShutdownLimit);
      if (auto down = co_await listener.Shutdown(limit); !down) {
        result = down.error();
      } else {
        co_await listener.Close();
        signals.cancel();
        co_await tasks.Wait();
        if (served && !*served && !served->error().Is(net::ErrServerClosed)) {
          result = served->error();
        }
      }
    }
  }

  // Clean-up, whatever the reason, in reverse order of building.
  signals.cancel();
  co_await srv.Close();
  co_await listener.Close();
  co_await tasks.Close();
  co_await built.Close(root);
  co_return result;
}

}  // namespace
}  // namespace murlow

int main() {
  using namespace murlow;
  asio::io_context ctx(1);
  // Declared after the loop so that it is stopped first: finished jobs post back to the loop.
  core::Workers workers(std::clamp(std::thread::hardware_concurrency(), 2U, 4U));
  core::Scope root(ctx.get_executor());
  std::optional<core::Result<void>> result;
  asio::co_spawn(ctx, run(root, workers), [&](std::exception_ptr e, core::Result<void> r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
    // Idle connections and their timers must not keep the process alive.
    root.Cancel();
    ctx.stop();
  });
  ctx.run();
  if (!result || !*result) {
    core::log::Error("service stopped",
                     {{"error", result ? result->error().Text() : std::string("no result")}});
    return 1;
  }
  return 0;
}
