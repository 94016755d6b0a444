// 200 concurrent loads of 20 channels with every cache cold, against fake providers that
// answer each request after 50 ms. Prints the provider requests made against the distinct
// addresses asked for (goal: exactly one request per address), the most requests in flight,
// the wall time and the process's peak resident memory (the fakes' answers included).
//
//   load_metadata_cold
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "core/task_group.hpp"
#include "core/workers.hpp"
#include "metadata/service.hpp"
#include "support/fake_providers.hpp"

namespace {

using namespace murlow;
using namespace murlow::testing;
using namespace std::chrono_literals;

// Each of the 200 loads picks channel r % 20, so every channel is asked for 10 times at once and
// the duplicates are what the one-request-per-address goal tests.
constexpr int kChannels = 20;
constexpr int kRequests = 200;

// Returns the number after `key` on the first line of /proc/self/status that starts with it, in
// KiB as the kernel writes it; stoul skips the leading spaces and stops at " kB". Gives 0 when no
// line matches.
std::size_t statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

Task<void> load(metadata::Service& svc, const core::Scope& scope, std::string channel,
                int& failed) {
  auto got = co_await svc.Load(scope, std::move(channel));
  // A load counts as failed when it returns no channel or a channel carrying any source error.
  if (!got || !got->errors.empty()) ++failed;
}

Task<void> run(asio::io_context& ctx, core::Workers& workers, int& status) {
  core::Scope root(ctx.get_executor());
  FakeProviders fake(ctx.get_executor());
  fake.ServeGlobals(2048, 60);
  for (int c = 0; c < kChannels; ++c) {
    fake.ServeChannel(
        {.login = fmt::format("channel{}", c), .id = fmt::format("{}", 5000 + c), .emotes = 500});
  }
  fake.SetDelay(50ms);
  auto svc = metadata::Service::New(
      {.Endpoint = {.SevenTV = fake.Url(FakeProviders::kSevenTV),
                    .BTTV = fake.Url(FakeProviders::kBTTV),
                    .FFZ = fake.Url(FakeProviders::kFFZ),
                    .IVR = fake.Url(FakeProviders::kIVR),
                    .DecAPI = fake.Url(FakeProviders::kDecAPI),
                    .StreamElements = fake.Url(FakeProviders::kStreamElements)},
       .Workers = &workers});
  if (!svc) {
    status = 1;
    co_return;
  }
  // Taken after the service and the fakes exist, so the before figure includes their fixed cost.
  const std::size_t before = statusKiB("VmRSS:");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    // The group lives in its own block so every load has finished and the group is gone before the
    // wall time is read.
    core::TaskGroup loads(root);
    for (int r = 0; r < kRequests; ++r) {
      loads.Spawn(load(**svc, root, fmt::format("channel{}", r % kChannels), failed));
    }
    co_await loads.Wait();
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  const std::size_t peak = statusKiB("VmHWM:");
  std::set<std::string> distinct;
  // With every address fetched exactly once, the fakes' request total equals the count of distinct
  // targets; a repeated fetch makes the total larger.
  for (const auto& r : fake.Requests()) distinct.insert(r.target);
  const auto stats = (*svc)->Stats();
  fmt::print(
      "loads={} channels={} failed={} provider_requests={} distinct_addresses={} "
      "peak_in_flight={} answers_built={} wall_ms={:.0f} rss_before_mib={:.1f} "
      "peak_rss_mib={:.1f}\n",
      kRequests, kChannels, failed, fake.Total(), distinct.size(), stats.peakRunning, stats.built,
      std::chrono::duration<double, std::milli>(wall).count(), before / 1024.0, peak / 1024.0);
  // Passes only when no load failed and no address was fetched twice.
  status = failed == 0 && fake.Total() == distinct.size() ? 0 : 1;
  // Closed after the figures are read, so closing does not affect the timing or the request
  // counts.
  co_await fake.Close();
}

}  // namespace

int main() {
  asio::io_context ctx;
  core::Workers workers(2);
  int status = 1;
  // Rethrowing in the completion handler makes a failure inside run escape ctx.run() instead of
  // being dropped.
  asio::co_spawn(ctx, run(ctx, workers, status), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Returns once run and every task it started have finished; status stays 1 if run exits before
  // assigning it.
  ctx.run();
  return status;
}
