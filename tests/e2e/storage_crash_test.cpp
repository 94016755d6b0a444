// The built binary killed with SIGKILL while signed-in browsers write: after each restart the
// stores open, nothing half-written survives, and what was acknowledged is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "devicesync/fixtures.hpp"
#include "support/signed_in.hpp"

namespace murlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test starts the binary kRounds + 1 times; the last start only checks the stores and stops
// cleanly.
constexpr int kRounds = 4;
// Accounts sign in as ids 2001, 2002 and 2003, and writes rotate through them by n % kAccounts.
constexpr int kAccounts = 3;

class StorageCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pid plus test name keeps the two tests and concurrent runs in separate stores.
    dir_ = fs::temp_directory_path() /
           ("murlow-crash-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "web" / "dist");
    std::ofstream(dir_ / "web" / "dist" / "index.html") << "<!doctype html>murlow";
    const unsigned seed = std::random_device{}();
    random_.seed(seed);
    // The printed seed identifies the kill moments of a failing run.
    std::cerr << "kill moments seeded with " << seed << "\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the binary with `settings` on a fresh port and signs every account in again
  // (sessions live in memory and die with the process).
  std::unique_ptr<Process> start(const std::map<std::string, std::string>& settings) {
    // Every start needs a new port, because the public origin names it, and new sign-ins, so
    // browsers_ is rebuilt.
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    auto env = twitch_.Settings();
    env["MURLOW_ADDR"] = address_;
    env["MURLOW_PUBLIC_URL"] = "http://" + address_;
    env["MURLOW_ENV_FILE"] = (dir_ / "no.env").string();
    for (const auto& [k, v] : settings) env[k] = v;
    auto p = std::make_unique<Process>(MURLOW_BINARY, dir_.string(), env);
    if (!p->WaitForLine("migration preview listening", 30s)) {
      ADD_FAILURE() << "no start";
      // On a failed start, every captured log line is reported to show why.
      for (const auto& line : p->Lines()) ADD_FAILURE() << line;
      return nullptr;
    }
    browsers_.clear();
    for (int a = 0; a < kAccounts; ++a) {
      const std::string id = std::to_string(2001 + a);
      auto b = SignIn(twitch_, {.id = id, .login = "user" + id}, address_);
      if (!b) {
        ADD_FAILURE() << "sign-in of " << id;
        return nullptr;
      }
      browsers_.push_back(*b);
    }
    return p;
  }

  // Lets `writer` run for a random moment, then kills the process and waits for the writer.
  void killDuring(std::unique_ptr<Process>& p, std::thread& writer) {
    std::uniform_int_distribution<int> millis(50, 600);
    // The kill lands between 50 and 600 ms after the writer starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(millis(random_)));
    p->Signal(SIGKILL);
    // After SIGKILL the writer's next Send fails and it returns, so the join ends. Wait must then
    // see the exit within 10 seconds.
    writer.join();
    EXPECT_TRUE(p->Wait(10s));
    p.reset();
  }

  // Names of files a crash may leave half-written.
  std::vector<std::string> pending(const fs::path& store) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store)) {
      // A .pending file is one a crash may leave half-written; each start asserts none remain.
      if (e.path().extension() == ".pending") out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path dir_;
  TwitchOnThread twitch_;
  std::string address_;
  std::vector<Browser> browsers_;
  std::mt19937 random_;
};

// The bookmark id is "b" plus the write number, so the stored document shows which write it came
// from.
std::string bookmarkDocument(int n) {
  return fmt::format(
      R"({{"format":"tavvik-device-sync","version":1,"bookmarks":[{{"id":"b{}","kind":"message",)"
      R"("message":{},"created":1,"updated":2}}]}})",
      n, devicesync::testing::messageJSON());
}

TEST_F(StorageCrash, SyncKeepsTheLastAcknowledgedWriteOrALaterOne) {
  const std::string store = (dir_ / "sync").string();
  struct account {
    std::string tag = "\"0\"";
    int acked = -1;     // the last write whose answer arrived
    int inflight = -1;  // a write whose answer may have been lost
  };
  std::vector<account> accounts(kAccounts);
  // Atomic because the writer thread increments it while the main thread reads it at the end.
  std::atomic<int> acknowledged = 0;

  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = start({{"MURLOW_SYNC_DIR", store}});
    ASSERT_TRUE(p);
    EXPECT_EQ(pending(store), std::vector<std::string>{});

    for (int a = 0; a < kAccounts; ++a) {
      auto read = Send(address_, "GET", "/api/sync", browsers_[a].Headers(false));
      ASSERT_TRUE(read);
      ASSERT_EQ(read->status, 200) << read->body;
      auto snapshot = boost::json::parse(read->body).as_object();
      account& acc = accounts[a];
      // A store without a document is acceptable only if this account never had a write
      // acknowledged.
      if (snapshot.at("document").is_null()) {
        EXPECT_EQ(acc.acked, -1) << "an acknowledged write was lost";
      } else {
        const std::string id(
            snapshot.at("document").at("bookmarks").as_array().at(0).at("id").as_string());
        // The stored write must be the last acknowledged one or the one cut off. For example, with
        // acked 7 and inflight 10, only b7 or b10 passes.
        EXPECT_TRUE(id == "b" + std::to_string(acc.acked) ||
                    id == "b" + std::to_string(acc.inflight))
            << id << " after acknowledged " << acc.acked << ", in flight " << acc.inflight;
        // Whatever is stored becomes the new baseline, since an in-flight write may have landed.
        acc.acked = std::stoi(id.substr(1));
      }
      acc.inflight = -1;
      // The ETag read here is the If-Match value of the account's first write this round.
      acc.tag = std::string(read->header.Get("ETag"));
    }
    if (round == kRounds) {
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(20s), 0);
      // The kills must have met writes, not an idle server.
      EXPECT_GT(acknowledged, kRounds);
      break;
    }

    std::atomic<int> failures = 0;
    std::thread writer([&, round] {
      // Starting at round × 100000 keeps write numbers, and thus request ids and bookmark ids,
      // distinct across rounds.
      for (int n = round * 100000;; ++n) {
        account& acc = accounts[n % kAccounts];
        const Browser& b = browsers_[n % kAccounts];
        // Marked before the send, so a write whose answer the kill swallows is still accounted
        // for.
        acc.inflight = n;
        auto put = Send(
            address_, "PUT", "/api/sync",
            b.Headers(true) + "Content-Type: application/json\r\nIf-Match: " + acc.tag + "\r\n",
            fmt::format(R"({{"requestID":"r{}","document":{}}})", n, bookmarkDocument(n)));
        if (!put) return;  // killed
        // Any answer other than 200, such as a rejected If-Match, counts as a failure and stops
        // the writer.
        if (put->status != 200) {
          ++failures;
          return;
        }
        acc.acked = n;
        acc.inflight = -1;
        ++acknowledged;
        // Each account's next write must match the ETag of its own last acknowledged write.
        acc.tag = std::string(put->header.Get("ETag"));
      }
    });
    killDuring(p, writer);
    EXPECT_EQ(failures, 0);
  }
}

TEST_F(StorageCrash, UploadsLeaveOnlyCompleteImages) {
  const std::string store = (dir_ / "uploads").string();
  std::vector<std::string> images;
  for (const auto& e :
       fs::directory_iterator(std::string(MURLOW_CORPORA_DIR) + "/images/pngsuite/png")) {
    // Names starting with x are the suite's corrupt files.
    if (e.path().filename().string()[0] != 'x') images.push_back(e.path());
  }
  // Sorting fixes the order, so `next` names the same file on every run.
  std::sort(images.begin(), images.end());
  ASSERT_GT(images.size(), 100u);
  std::vector<std::set<std::string>> acked(kAccounts);
  // `next` survives across rounds. A post cut off by the kill is not advanced past, so the next
  // round sends that image again under the same id.
  std::size_t next = 0;
  std::atomic<int> acknowledged = 0;

  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto p = start({{"MURLOW_UPLOAD_DIR", store}});
    ASSERT_TRUE(p);
    EXPECT_EQ(pending(store), std::vector<std::string>{});

    for (int a = 0; a < kAccounts; ++a) {
      auto list = Send(address_, "GET", "/api/uploads", browsers_[a].Headers(false));
      ASSERT_TRUE(list);
      ASSERT_EQ(list->status, 200) << list->body;
      std::set<std::string> listed;
      const boost::json::value answer = boost::json::parse(list->body);
      for (const auto& item : answer.at("items").as_array()) {
        const std::string id(item.at("id").as_string());
        listed.insert(id);
        auto image = Send(address_, "GET", "/uploads/" + id, "");
        ASSERT_TRUE(image);
        ASSERT_EQ(image->status, 200) << id;
        // A listed upload must be served whole: its length matches, it begins with the PNG
        // signature and it ends with the closing IEND chunk.
        EXPECT_EQ(image->header.Get("Content-Length"), std::to_string(image->body.size()));
        EXPECT_TRUE(image->body.starts_with("\x89PNG\r\n\x1a\n")) << id;
        EXPECT_TRUE(image->body.ends_with(std::string("IEND\xae\x42\x60\x82", 8))) << id;
      }
      // Every acknowledged id must still be listed. The listing then becomes the baseline, so
      // uploads that landed without an answer count from here on.
      for (const std::string& id : acked[a]) {
        EXPECT_TRUE(listed.contains(id)) << "acknowledged upload " << id << " was lost";
      }
      acked[a] = listed;
    }
    if (round == kRounds) {
      p->Signal(SIGTERM);
      EXPECT_EQ(p->Wait(20s), 0);
      EXPECT_GT(acknowledged, kRounds);
      break;
    }

    std::atomic<int> failures = 0;
    std::thread writer([&] {
      // Each image once: a repeat of the same bytes would answer the stored one.
      for (; next < images.size(); ++next) {
        const int a = static_cast<int>(next % kAccounts);
        // The id is next + 1 as 32 zero-padded lowercase hex digits; next 0 gives 31 zeros
        // followed by "1".
        const std::string id = fmt::format("{:032x}", next + 1);
        std::ifstream in(images[next], std::ios::binary);
        std::string png((std::istreambuf_iterator<char>(in)), {});
        auto post = Send(address_, "POST", "/api/uploads/" + id,
                         browsers_[a].Headers(true) + "Content-Type: image/png\r\n", png);
        if (!post) return;  // killed
        if (post->status / 100 == 2) {
          acked[a].insert(id);
          ++acknowledged;
        } else if (post->status != 400) {  // some suite images are refused, never others
          ++failures;
          return;
        }
      }
    });
    killDuring(p, writer);
    EXPECT_EQ(failures, 0);
  }
}

}  // namespace
}  // namespace murlow::testing
