// A preview service over the fake sites, with a clock the test moves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "preview/service.hpp"
#include "support/fake_sites.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"

namespace murlow::preview {

struct fixture {
  explicit fixture(Executor ex, Config cfg = {}) : sites(ex), scope(ex) {
    svc = Service::New(
              std::move(cfg),
              {.Clock = clock.clock(), .Net = sites.Network(), .TLS = testing::FakeSites::TLS()})
              .value();
  }
  Task<core::Result<Card>> load(std::string url, std::string caller = "198.51.100.7") {
    co_return co_await svc->LoadFor(scope, url, caller);
  }
  Task<void> close() {
    (void)co_await svc->Close(scope);
    co_await sites.Close();
  }
  testing::FakeSites sites;
  testing::ManualClock clock;
  core::Scope scope;
  std::unique_ptr<Service> svc;
};

inline void withService(std::function<Task<void>(fixture&)> body, Config cfg = {}) {
  testing::RunLoop([&](Executor ex) -> Task<void> {
    fixture f(ex, cfg);
    co_await body(f);
    co_await f.close();
  });
}

}  // namespace murlow::preview
