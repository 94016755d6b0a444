// Loop stall under store load. One client sends the largest sync documents (mode "sync") or
// photos of the largest pixel count (mode "uploads") back to back while a second client asks GET
// /api/health every 5 ms on a connection of its own; prints the latency percentiles of those probes
// beside a run without load. Server, load and probe each run on a thread and event loop of their
// own, as separate processes would; the server has its usual single loop and a worker pool.
//
//   load_store_stall [sync|uploads|idle] [seconds]
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/scope.hpp"
#include "core/workers.hpp"
#include "devicesync/store.hpp"
#include "inputs.hpp"
#include "net/client.hpp"
#include "net/respond.hpp"
#include "net/router.hpp"
#include "net/server.hpp"
#include "process_stats.hpp"
#include "uploads/store.hpp"

namespace {

using namespace murlow;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeEvery = 5ms;

// The account is whatever the load client names: uploads rotate accounts to stay in quota.
Task<std::optional<std::string>> benchAccount(net::ResponseWriter&, net::Request& r, bool) {
  // An empty or absent X-Bench-Account header falls back to account "1001", so the sync load,
  // which never sets the header, writes every document to that one account.
  std::string account(r.Header().Get("X-Bench-Account"));
  co_return account.empty() ? std::string("1001") : account;
}

// Answers on the server's loop with a fixed body, so each probe's latency shows how long that loop
// was held up by the store work.
Task<void> health(net::ResponseWriter& w, net::Request&) {
  net::SetJSONHeaders(w);
  w.WriteHeader(200);
  w.Write(R"({"status":"ok"})");
  co_await w.Finish();
}

struct served {
  std::string address;
  std::function<void()> stop;
};

// Runs the server on its own thread until `stop`; answers its address once it listens.
std::thread serve(const std::string& dir, std::promise<served>& ready) {
  // `dir` is copied into the thread, but `ready` is held by reference, so the promise in main must
  // stay alive until set_value has run.
  return std::thread([dir, &ready] {
    asio::io_context ctx(1);
    // Both stores share these two worker threads.
    core::Workers workers(2);
    core::Scope root(ctx.get_executor());
    auto sync = devicesync::Store::New({.Directory = dir + "/sync"}, workers);
    auto uploads = uploads::Store::New({.Directory = dir + "/uploads",
                                        .MaxBytes = 5'242'880,
                                        .MaxPixels = 16'000'000,
                                        .TotalBytes = 268'435'456,
                                        .AccountBytes = 33'554'432,
                                        .Retention = 7 * 24h},
                                       workers);
    if (!sync || !uploads) {
      // When `sync` succeeded, the failure must be in `uploads`, so its error is the one printed;
      // otherwise sync's error is printed.
      fmt::print(stderr, "stores: {}\n", (sync ? uploads.error() : sync.error()).Text());
      std::exit(1);
    }
    net::Router mux;
    mux.Handle("GET /api/health", health);
    (*sync)->Register(mux, benchAccount);
    (*uploads)->Register(mux, benchAccount);
    net::Server server(root, std::move(mux));
    // Port 0 lets the system pick a free port; Address() reports the one actually bound.
    if (auto bound = server.Listen("127.0.0.1:0"); !bound) {
      fmt::print(stderr, "listen: {}\n", bound.error().Text());
      std::exit(1);
    }
    asio::co_spawn(ctx, server.Serve(), asio::detached);
    // The value is set only after Listen succeeded, so main never connects before the socket is
    // bound. The stop closure posts the scope cancel before ctx.stop, so cancellation is queued
    // ahead of the loop's end.
    ready.set_value({server.Address(), [&ctx, root] {
                       asio::post(ctx, [root] { root.Cancel(); });
                       asio::post(ctx, [&ctx] { ctx.stop(); });
                     }});
    ctx.run();
  });
}

// Runs `body` on a loop of its own until it returns.
template <class Body>
std::thread client(Body body) {
  return std::thread([body = std::move(body)]() mutable {
    asio::io_context ctx(1);
    core::Scope root(ctx.get_executor());
    // Idle connections must not keep the loop running once the body is done.
    asio::co_spawn(ctx, body(root), [&ctx, root](std::exception_ptr) {
      root.Cancel();
      ctx.stop();
    });
    ctx.run();
  });
}

// Built outside the coroutines: GCC 12 at -O3 misreads a braced options temporary there.
net::Client newClient(std::chrono::seconds timeout, std::size_t body_limit) {
  net::ClientOptions options;
  options.timeout = timeout;
  options.body_limit = body_limit;
  auto client = net::Client::New(std::move(options));
  if (!client) {
    fmt::print(stderr, "client: {}\n", client.error().Text());
    std::exit(1);
  }
  return std::move(*client);
}

// `millis` is filled only on the probe thread and is read by main after that thread is joined.
Task<void> probe(core::Scope scope, std::string base, Clock::time_point end,
                 std::vector<double>& millis) {
  const net::Client http = newClient(30s, 1 << 20);
  const std::string url = base + "/api/health";
  while (Clock::now() < end) {
    const auto start = Clock::now();
    auto answer = co_await http.Get(scope, url);
    // Any failed or non-200 probe ends the whole process with status 1, so no percentiles are
    // printed for a broken run.
    if (!answer || answer->status != 200) {
      fmt::print(stderr, "probe failed\n");
      std::exit(1);
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Sleep answers false once the scope is cancelled, which ends the probe early.
    if (!co_await scope.Sleep(kProbeEvery)) co_return;
  }
}

// `done` is a plain int written only on the load thread and read by main after the join; `started`
// is atomic because main spins on it while the load runs.
Task<void> loadSync(core::Scope scope, std::string base, Clock::time_point end,
                    std::atomic<bool>& started, int& done) {
  const net::Client http = newClient(60s, 4 << 20);
  const std::string& document = bench::largestSyncDocument();
  // The first write is conditional on tag "0"; each later one sends the ETag of the previous
  // answer, so every PUT replaces the latest version and any refusal ends the run.
  std::string tag = "\"0\"";
  for (int n = 0; Clock::now() < end; ++n) {
    net::ClientRequest put;
    put.method = "PUT";
    put.url = base + "/api/sync";
    put.headers.Set("Content-Type", "application/json");
    put.headers.Set("If-Match", tag);
    // The requestID changes with each write, for example "r3" on the fourth.
    put.body = fmt::format(R"({{"requestID":"r{}","document":{}}})", n, document);
    started = true;
    auto answer = co_await http.Do(scope, std::move(put));
    if (!answer || answer->status != 200) {
      fmt::print(stderr, "sync write failed: {}\n", answer ? answer->body : answer.error().Text());
      std::exit(1);
    }
    tag = std::string(answer->headers.Get("ETag"));
    ++done;
  }
}

Task<void> loadUploads(core::Scope scope, std::string base, std::string image,
                       Clock::time_point end, std::atomic<bool>& started, int& done) {
  const net::Client http = newClient(60s, 1 << 20);
  for (int n = 0; Clock::now() < end; ++n) {
    // Each upload gets a 32-digit hex name from n + 1 (n = 0 gives 31 zeros then 1) and a fresh
    // account 2000 + n. It is deleted again before the next upload starts.
    const std::string url = fmt::format("{}/api/uploads/{:032x}", base, n + 1);
    const std::string account = std::to_string(2000 + n);
    net::ClientRequest post;
    post.method = "POST";
    post.url = url;
    post.headers.Set("Content-Type", "image/jpeg");
    post.headers.Set("X-Bench-Account", account);
    post.body = image;
    started = true;
    auto answer = co_await http.Do(scope, std::move(post));
    // Any 2xx status counts as success.
    if (!answer || answer->status / 100 != 2) {
      fmt::print(stderr, "upload failed: {}\n", answer ? answer->body : answer.error().Text());
      std::exit(1);
    }
    net::ClientRequest remove;
    remove.method = "DELETE";
    remove.url = url;
    remove.headers.Set("X-Bench-Account", account);
    auto removed = co_await http.Do(scope, std::move(remove));
    if (!removed || removed->status / 100 != 2) std::exit(1);
    ++done;
  }
}

std::string photoJpeg(const std::string& dir) {
  // 4000 x 4000 is 16,000,000 pixels, exactly the MaxPixels the upload store is given, so this is
  // the largest photo it accepts.
  std::ofstream(dir + "/photo.ppm", std::ios::binary) << bench::photo(4000, 4000);
  bench::run({"cjpeg", "-quality", "85", "-outfile", dir + "/photo.jpg", dir + "/photo.ppm"});
  return bench::readFile(dir + "/photo.jpg");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "sync";
  // A non-numeric argument makes atoi answer 0, which the check below refuses.
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  if ((mode != "sync" && mode != "uploads" && mode != "idle") || seconds < 1) {
    fmt::print(stderr, "usage: load_store_stall [sync|uploads|idle] [seconds]\n");
    return 2;
  }
  char pattern[] = "/tmp/murlow-stall-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::string image;
  if (mode == "uploads") image = photoJpeg(dir);
  // Its result is dropped here. The call comes before `end` is fixed, so whatever it costs falls
  // outside the measured seconds.
  if (mode == "sync") bench::largestSyncDocument();

  std::promise<served> ready;
  std::thread server = serve(dir, ready);
  served s = ready.get_future().get();
  const std::string base = "http://" + s.address;

  std::atomic<bool> started = false;
  int done = 0;
  std::vector<double> millis;
  // Load and probe share this one deadline.
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::thread load;
  if (mode == "sync") {
    load = client([&](core::Scope scope) { return loadSync(scope, base, end, started, done); });
  } else if (mode == "uploads") {
    load = client(
        [&](core::Scope scope) { return loadUploads(scope, base, image, end, started, done); });
  } else {
    // With no load, nothing would set `started`, so it is set here and the wait below ends at
    // once.
    started = true;
  }
  while (!started) std::this_thread::yield();
  std::thread prober = client([&](core::Scope scope) { return probe(scope, base, end, millis); });
  prober.join();
  if (load.joinable()) load.join();
  // The server is stopped only after both clients are done. Its directory is removed after its
  // thread has joined, so the stores are no longer running when their files go.
  s.stop();
  server.join();
  std::filesystem::remove_all(dir);

  fmt::print(
      "mode={} seconds={} load_requests={} health_probes={} p50_ms={:.3f} p99_ms={:.3f} "
      "max_ms={:.3f}\n",
      mode, seconds, done, millis.size(), bench::Percentile(millis, 0.50),
      bench::Percentile(millis, 0.99), bench::Percentile(millis, 1.0));
  return 0;
}
