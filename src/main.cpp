// Process entry: reads the settings, builds the services in order, serves HTTP until told to
// stop, then shuts down in order.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "auth/service.hpp"
#include "config/defaults.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "core/task_group.hpp"
#include "core/workers.hpp"
#include "cosmetics/service.hpp"
#include "devicesync/store.hpp"
#include "ircrelay/relay.hpp"
#include "metadata/service.hpp"
#include "net/server.hpp"
#include "preview/service.hpp"
#include "server/server.hpp"
#include "uploads/store.hpp"

namespace murlow {
namespace {

using core::Result;

// SIGINT and SIGTERM are caught for the whole life of the process and only written to a
// pipe. The first one read asks run to stop; later ones find nobody reading and change
// nothing, however late they come (even while the process is already exiting).
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a stop request.
  [[maybe_unused]] ssize_t written = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

Result<void> catchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return core::Error("cannot watch signals");
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &action, nullptr) != 0) return core::Error("cannot watch signals");
  }
  return core::Ok();
}

// Wakes `wake` on the first stop signal read; ends quietly when `scope` ends first.
Task<void> waitStopSignal(core::Scope scope, bool& signalled, core::Scope wake) {
  asio::posix::stream_descriptor pipe(scope.GetExecutor(), stopPipe[0]);
  char byte = 0;
  boost::system::error_code ec;
  {
    auto binding = scope.Bind();
    auto [e, n] = co_await pipe.async_read_some(asio::buffer(&byte, 1), binding.Token());
    ec = e;
  }
  pipe.release();  // the pipe stays open for the signal handler
  if (ec) co_return;
  signalled = true;
  wake.Cancel();
}

// Serves until the listener stops; its result is kept for the caller.
Task<void> listen(net::Server& listener, std::optional<Result<void>>& result,
                  core::Scope wake_scope) {
  result = co_await listener.Serve();
  wake_scope.Cancel();
}

// Every service start-up builds, in the order of building. The server is handed the account
// service and the stores; the stores stay owned here.
struct services {
  std::unique_ptr<auth::Service> account;
  std::unique_ptr<uploads::Store> uploads;
  std::unique_ptr<cosmetics::Service> cosmetic;
  std::unique_ptr<devicesync::Store> sync;
  std::unique_ptr<ircrelay::Service> relay;
  std::unique_ptr<preview::Service> previews;
  std::unique_ptr<metadata::Service> metadata;
  std::unique_ptr<server::Server> server;

  // The one place that says who closes what, and in which order, after serving or after a
  // failed start-up alike: the server (which closes the relay, the preview service and the
  // account service it was handed; until it exists, they are closed here), the metadata
  // service, the sync store, the cosmetics service, the upload store. Failures of the stores
  // are logged and change no exit status.
  Task<void> Close(const core::Scope& scope) {
    if (server) {
      // A second close of the server after serving: harmless, and its answer was taken then.
      (void)co_await server->Close(scope);
    } else {
      if (relay) (void)co_await relay->Close(scope);
      if (previews) (void)co_await previews->Close(scope);
      if (account) (void)co_await account->Close(scope);
    }
    if (metadata) (void)co_await metadata->Close(scope);
    if (sync) {
      if (auto closed = co_await sync->Close(scope); !closed) {
        core::log::Error("sync storage close failed", {{"error", closed.error()}});
      }
    }
    if (cosmetic) (void)co_await cosmetic->Close(scope);
    if (uploads && uploads->Enabled()) {
      if (auto closed = co_await uploads->Close(scope); !closed) {
        core::log::Error("upload storage close failed", {{"error", closed.error()}});
      }
    }
  }
};

auth::Config accountConfig(const config::Settings& s) {
  return {
      .WorkspaceChannels = s.WorkspaceChannels,
      .ChatSubscriptions = s.ChatSubscriptions,
      .ClientID = s.ClientID,
      .ClientSecret = s.ClientSecret,
      .PublicURL = s.PublicURL,
      .PublicClient = s.PublicClient,
      .DeviceURL = s.Endpoint.TwitchDevice,
      .AuthorizeURL = s.Endpoint.TwitchAuthorize,
      .TokenURL = s.Endpoint.TwitchToken,
      .ValidateURL = s.Endpoint.TwitchValidate,
      .HelixURL = s.Endpoint.TwitchHelix,
      .IRCURL = s.Endpoint.TwitchIRC,
      .EventSubURL = s.Endpoint.TwitchEventSub,
  };
}

cosmetics::Config cosmeticsConfig(const config::Settings& s) {
  return {.Providers = s.CosmeticProviders,
          .Endpoints = {{std::string(cosmetics::kFFZ), s.Endpoint.CosmeticsFFZ},
                        {std::string(cosmetics::kChatterino), s.Endpoint.CosmeticsChatterino}}};
}

// Twitch's public data is read with the application's credential, when one is configured.
metadata::Reader appReader(auth::Service& account) {
  if (!account.HasAppCredentials()) return {};
  return [&account](const core::Scope& scope, std::string path) {
    return account.PublicRead(scope, std::move(path));
  };
}

preview::Config previewConfig(const config::Settings& s, auth::Service& account) {
  return {
      .PublicRead = appReader(account),
      .IVRURL = s.Endpoint.IVR,
      .YouTubeOEmbedURL = s.Endpoint.YouTubeOEmbed,
      .RedditURL = s.Endpoint.Reddit,
      .ImgurImageURL = s.Endpoint.ImgurImage,
      .GitHubAPIURL = s.Endpoint.GitHubAPI,
      .GiteaURL = s.Endpoint.Gitea,
      .HackerNewsAPIURL = s.Endpoint.HackerNews,
      .HackerNewsIcon = s.Endpoint.HackerNewsIcon,
      .FxTwitterURL = s.Endpoint.FxTwitter,
      .NitterStatusURL = s.Endpoint.NitterStatus,
      .SiteURL = std::string(config::kPreviewContactURL),
      .SourceURL = std::string(config::kPreviewContactURL),
  };
}

metadata::Config metadataConfig(const config::Settings& s, auth::Service& account,
                                core::Workers& workers) {
  return {.Endpoint = {.SevenTV = s.Endpoint.SevenTV,
                       .BTTV = s.Endpoint.BTTV,
                       .FFZ = s.Endpoint.FFZ,
                       .IVR = s.Endpoint.IVR,
                       .DecAPI = s.Endpoint.DecAPI,
                       .StreamElements = s.Endpoint.StreamElements},
          .PublicRead = appReader(account),
          .Workers = &workers};
}

// Builds every service in start-up order; the first failure is the error, and what was built
// before it is left in `built` for its clean-up.
Result<void> build(services& built, const config::Settings& s, const core::Scope& parent,
                   core::Workers& workers) {
  auto account = auth::Service::New(accountConfig(s), parent);
  if (!account) return account.error();
  built.account = std::move(*account);

  auto uploadStore = uploads::Store::New({.Directory = s.UploadDir,
                                          .MaxBytes = config::kUploadMaxBytes,
                                          .MaxPixels = config::kUploadMaxPixels,
                                          .TotalBytes = config::kUploadTotalBytes,
                                          .AccountBytes = config::kUploadAccountBytes,
                                          .Retention = config::kUploadRetention},
                                         workers);
  if (!uploadStore) return uploadStore.error();
  built.uploads = std::move(*uploadStore);

  auto cosmetic = cosmetics::Service::New(cosmeticsConfig(s), workers);
  if (!cosmetic) return cosmetic.error();
  built.cosmetic = std::move(*cosmetic);

  auto syncStore = devicesync::Store::New({.Directory = s.SyncDir}, workers);
  if (!syncStore) return syncStore.error();
  built.sync = std::move(*syncStore);

  auto networks = ircrelay::Load(s.IRCConfig);
  if (!networks) return networks.error();
  auto relay = ircrelay::Service::New({.Networks = std::move(*networks),
                                       .Lease = config::kIRCLease,
                                       .SweepEvery = config::kIRCSweepEvery,
                                       .Welcome = config::kIRCWelcome,
                                       .Idle = config::kIRCIdle},
                                      parent);
  if (!relay) return relay.error();
  built.relay = std::move(*relay);

  auto previews = preview::Service::New(previewConfig(s, *built.account));
  if (!previews) return previews.error();
  built.previews = std::move(*previews);

  auto catalogs = metadata::Service::New(metadataConfig(s, *built.account, workers));
  if (!catalogs) return catalogs.error();
  built.metadata = std::move(*catalogs);

  auto srv = server::Server::New(parent, {
                                             .IRCRelay = built.relay.get(),
                                             .ProviderServices = s.ProviderServices,
                                             .Sync = built.sync.get(),
                                             .Cosmetics = built.cosmetic.get(),
                                             .WorkspaceChannels = s.WorkspaceChannels,
                                             .Subscriptions = s.ChatSubscriptions,
                                             .GiphyAPIKey = s.GiphyAPIKey,
                                             .Uploads = built.uploads.get(),
                                             .Auth = built.account.get(),
                                             .Assets = s.Assets,
                                             .IRCURL = s.Endpoint.TwitchIRC,
                                             .RecentURL = s.Endpoint.RecentMessages,
                                             .Preview = built.previews.get(),
                                             .Metadata = built.metadata.get(),
                                         });
  if (!srv) return srv.error();
  built.server = std::move(*srv);
  return core::Ok();
}

// Serves HTTP until a stop signal or a listener failure. After a signal: the server closes
// (ending chat sockets and lookups), then the listener shuts down gracefully within the
// shutdown limit.
Task<Result<void>> serve(server::Server& srv, const config::Settings& s,
                         const core::Scope& parent) {
  net::Server listener(parent, srv.Handler(),
                       {.read_header_timeout = s.ReadHeaderTimeout, .idle_timeout = s.IdleTimeout});
  if (auto bound = listener.Listen(s.Address); !bound) co_return bound.error();

  core::TaskGroup tasks(parent);
  core::Scope wake = parent.Child();
  bool signalled = false;
  std::optional<Result<void>> served;
  tasks.Spawn(waitStopSignal(tasks.GetScope(), signalled, wake));
  tasks.Spawn(listen(listener, served, wake));
  core::log::Info("migration preview listening", {{"address", listener.Address()}});
  co_await wake.Wait();

  Result<void> result = core::Ok();
  if (!signalled) {
    result = served ? *served : Result<void>(net::ErrServerClosed);
  } else {
    result = co_await srv.Close(parent);
    core::Scope limit = parent.WithTimeout(s.ShutdownLimit);
    if (auto down = co_await listener.Shutdown(limit); !down) {
      if (result) result = down.error();
    } else {
      co_await listener.Close();
      co_await tasks.Wait();  // the signal's task has ended: this waits for Serve's result
      if (!*served && !served->error().Is(net::ErrServerClosed) && result) result = *served;
    }
    limit.Cancel();
  }
  co_await listener.Close();
  co_await tasks.Close();  // stops reading stop signals
  co_return result;
}

Task<Result<void>> run(core::Scope scope, core::Workers& workers) {
  auto settings = config::Load();
  core::log::InitFromEnvironment();
  if (!settings) co_return settings.error();

  services built;
  Result<void> result = build(built, *settings, scope, workers);
  if (result) result = co_await serve(*built.server, *settings, scope);
  co_await built.Close(scope);
  co_return result;
}

}  // namespace
}  // namespace murlow

int main() {
  using namespace murlow;
  if (auto caught = catchStopSignals(); !caught) {
    core::log::Error("service stopped", {{"error", caught.error()}});
    return 1;
  }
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
