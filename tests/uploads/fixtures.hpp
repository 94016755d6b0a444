// A store on a fresh directory with a clock the test moves, and files written the way the store
// writes them, to test opening, pruning and serving without going through Put.
#pragma once

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/scope.hpp"
#include "core/workers.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "uploads/images.hpp"
#include "uploads/record.hpp"
#include "uploads/store.hpp"

namespace murlow::uploads::testing {

using namespace std::chrono_literals;
using murlow::testing::RunLoop;

// Runs one coroutine of the store on a fresh loop and answers its result.
template <class T, class Make>
T Await(Make make) {
  std::optional<T> out;
  RunLoop([&](Executor ex) -> Task<void> {
    core::Scope scope(ex);
    out.emplace(co_await make(scope));
  });
  return std::move(*out);
}

// The limits start-up gives the store, where the test sets none of its own.
inline Config Limits(Config c) {
  if (c.MaxBytes == 0) c.MaxBytes = 5'242'880;
  if (c.MaxPixels == 0) c.MaxPixels = 16'000'000;
  if (c.TotalBytes == 0) c.TotalBytes = 268'435'456;
  if (c.AccountBytes == 0) c.AccountBytes = 33'554'432;
  if (c.Retention == 0ms) c.Retention = 7 * 24h;
  return c;
}

inline std::string ID(int n) {
  return fmt::format("{:032x}", n);
}

class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() { clock_.Set(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}); }

  std::int64_t NowMillis() const { return clock_.clock().NowMillis(); }

  core::Result<std::unique_ptr<Store>> Open(Config config = {}) {
    config.Directory = dir_;
    return Store::New(Limits(config), workers_, clock_.clock());
  }

  std::unique_ptr<Store> MustOpen(Config config = {}) {
    auto store = Open(config);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }

  core::Result<Item> Put(Store& store, std::string owner, std::string id, std::string mime,
                         std::string data) {
    return Await<core::Result<Item>>(
        [&](core::Scope scope) { return store.Put(scope, owner, id, mime, data); });
  }

  core::Result<void> Delete(Store& store, std::string owner, std::string id) {
    return Await<core::Result<void>>(
        [&](core::Scope scope) { return store.Delete(scope, owner, id); });
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }

  // A file as the store writes it: the record's JSON padded to 1024 bytes, then the image.
  // `json` replaces the header text when given.
  void WriteStored(const std::string& id, const std::string& image, std::int64_t expires,
                   const std::string& owner = "42",
                   std::optional<std::string> json = std::nullopt) {
    std::filesystem::create_directories(dir_);
    std::string header =
        json ? *json
             : fmt::format(R"({{"id":"{}","url":"/uploads/{}","type":"image/png","bytes":{},)"
                           R"("expires":{},"owner":"{}","digest":"{}"}})",
                           id, id, image.size(), expires, owner, core::Sha256Hex(image));
    header.resize(kHeaderBytes, ' ');
    std::ofstream(Path(id), std::ios::binary) << header << image;
  }

  murlow::testing::TempDir tmp_{"uploads"};
  std::string dir_ = tmp_ / "images";  // created by the store
  core::Workers workers_{2};
  murlow::testing::ManualClock clock_;
};

}  // namespace murlow::uploads::testing
