// Opening a store: the directory's mode, the advisory lock, and the verification of every
// entry and record before anything is served.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devicesync/fixtures.hpp"
#include "devicesync/store.hpp"
#include "devicesync/stored.hpp"
#include "support/loop.hpp"
#include "support/temp_dir.hpp"

namespace murlow::devicesync {
namespace {

using testing::Record;
using testing::writeFile;

// Each test gets a fresh temporary directory with an empty 0700 "sync" directory, and one worker
// shared by the stores it opens.
class StoreOpen : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0); }

  // Opens a store on the fixture's directory. The caller owns the result and must keep it alive to
  // keep the store open.
  core::Result<std::unique_ptr<Store>> open() { return Store::New(Config{dir_}, workers_); }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // The sentence of the opening's failure, without the causes it wraps.
  std::string refusal() {
    auto s = open();
    // Gives "opened" on success so each case can compare one string. The store is dropped when
    // this returns.
    return s ? "opened" : s.error().Message();
  }

  // Declared before dir_ on purpose: members are built in order, and dir_ is computed from tmp_.
  murlow::testing::TempDir tmp_;
  core::Workers workers_{1};
  std::string dir_ = tmp_ / "sync";
};

TEST_F(StoreOpen, CreatesAPrivateDirectoryWithParents) {
  // The parents a and a/b do not exist, so New must create each level.
  const std::string nested = tmp_ / "a/b/sync";
  auto s = Store::New(Config{nested}, workers_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->Enabled());
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp_ / "a").c_str(), &st), 0);
  // For the parent only the group and other bits are checked; the owner bits are left free.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  // Opening creates the lock file as a regular file with mode 0600, next to the records.
  ASSERT_EQ(::stat((nested + "/.lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreOpen, WithoutDirectoryIsOffAndTouchesNothing) {
  // An empty Config has no directory, so the store opens disabled and creates nothing on disk.
  auto s = Store::New(Config{}, workers_);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->Enabled());
  // An account never saved reads as revision "0", the same value an enabled store gives an unknown
  // account below.
  EXPECT_EQ((*s)->Read("42").revision, "0");
  murlow::testing::RunLoop([&](Executor ex) -> Task<void> {
    auto d = ParseDocument(testing::kMinimal);
    // The save is refused with ErrDisabled, and Close still succeeds.
    auto saved = co_await (*s)->Save(core::Scope(ex), "42", "0", "r", std::move(*d));
    CO_ASSERT(!saved);
    EXPECT_TRUE(saved.error().Is(ErrDisabled));
    EXPECT_TRUE(co_await (*s)->Close(core::Scope(ex)));
    EXPECT_FALSE((*s)->Enabled());
  });
}

TEST_F(StoreOpen, RefusesADirectoryOthersCanRead) {
  // Group read and execute bits alone are enough to refuse the directory, though the owner keeps
  // full rights.
  ASSERT_EQ(::chmod(dir_.c_str(), 0750), 0);
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "sync requires a dedicated private 0700 directory");
}

TEST_F(StoreOpen, SecondStoreIsRefusedUntilTheFirstCloses) {
  auto first = open();
  ASSERT_TRUE(first);
  // The first store still holds the lock, so a second open on the same directory gets the lock
  // refusal.
  EXPECT_EQ(refusal(), "sync directory already in use or locking unavailable");
  murlow::testing::RunLoop([&](Executor ex) -> Task<void> {
    const core::Scope scope(ex);
    EXPECT_TRUE(co_await (*first)->Close(scope));
    // Closing again is accepted and succeeds.
    EXPECT_TRUE(co_await (*first)->Close(scope));  // a second call does nothing
  });
  // Once the first store is closed, the directory can be opened again.
  EXPECT_EQ(refusal(), "opened");
}

TEST_F(StoreOpen, LoadsRecordsAndDropsAnInterruptedWrite) {
  writeFile(path("42.json"), Record{}.json());
  // A record whose document is null marks the account as deleted. It still carries a revision and
  // a 32-character parent.
  writeFile(path("7.json"),
            Record{.account = "7", .document = "null", .parent = std::string(32, 'b')}.json());
  // A leftover .pending file, here holding truncated text, is removed during opening instead of
  // being verified.
  writeFile(path("42.pending"), "half a rec");
  auto s = open();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path("42.pending")));

  const Snapshot a = (*s)->Read("42");
  EXPECT_EQ(a.revision, std::string(32, 'a'));
  EXPECT_EQ(a.updated, 1700000000000);
  ASSERT_TRUE(a.document);
  // Both the parsed document and the stored canonical text must match the minimal fixture byte for
  // byte.
  EXPECT_EQ(*CanonicalDocument(*a.document), testing::kMinimal);
  ASSERT_TRUE(a.canonical);
  EXPECT_EQ(*a.canonical, testing::kMinimal);

  const Snapshot deleted = (*s)->Read("7");
  EXPECT_EQ(deleted.revision, std::string(32, 'a'));
  // A deleted account keeps its revision but serves no document.
  EXPECT_FALSE(deleted.document);

  const Snapshot never = (*s)->Read("8");
  EXPECT_EQ(never.revision, "0");
  EXPECT_EQ(never.updated, 0);
  EXPECT_FALSE(never.document);
}

TEST_F(StoreOpen, RefusesEntriesThatDoNotBelong) {
  struct Case {
    std::string name;
    void (*make)(const std::string& dir);
    std::string refusal;
  };
  // Any entry whose name or file type is not a record or the lock gets this sentence.
  const std::string unexpected = "unexpected sync directory entry";
  const std::vector<Case> cases = {
      {"stray file", [](const std::string& d) { writeFile(d + "/notes.txt", "x"); }, unexpected},
      {"record without stem", [](const std::string& d) { writeFile(d + "/.json", "{}"); },
       unexpected},
      {"leading zero",
       [](const std::string& d) { writeFile(d + "/042.json", Record{.account = "042"}.json()); },
       unexpected},
      {"name not an account",
       [](const std::string& d) { writeFile(d + "/abc.json", Record{.account = "abc"}.json()); },
       unexpected},
      {"subdirectory", [](const std::string& d) { ::mkdir((d + "/42.json").c_str(), 0700); },
       unexpected},
      {"pending subdirectory",
       [](const std::string& d) { ::mkdir((d + "/42.pending").c_str(), 0700); }, unexpected},
      {"symbolic link",
       [](const std::string& d) {
         // The link target is a valid record placed outside the sync directory, so the refusal can
         // only come from the entry being a link.
         writeFile(d + "/../outside.json", Record{}.json());
         (void)::symlink((d + "/../outside.json").c_str(), (d + "/42.json").c_str());
       },
       unexpected},
      {"pipe", [](const std::string& d) { ::mkfifo((d + "/42.json").c_str(), 0600); }, unexpected},
      {"lock that is a pipe", [](const std::string& d) { ::mkfifo((d + "/.lock").c_str(), 0600); },
       "invalid sync lock entry"},
      {"lock that is a directory",
       [](const std::string& d) { ::mkdir((d + "/.lock").c_str(), 0700); },
       "sync directory already in use or locking unavailable"},
  };
  // Each case rebuilds the directory from scratch, so entries from earlier cases never remain.
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    c.make(dir_);
    EXPECT_EQ(refusal(), c.refusal) << c.name;
  }
}

TEST_F(StoreOpen, RefusesRecordsThatFailVerification) {
  struct Case {
    std::string name;
    std::string file;  // written as 42.json
    std::string refusal;
  };
  const std::string invalid = "invalid sync record";
  // A valid document, but not the one the digest was taken of.
  const std::string edited = fmt::format(
      R"({{"format":"tavvik-device-sync","version":1,"bookmarks":[{{"id":"b","kind":"message",)"
      R"("message":{},"created":1,"updated":1}}]}})",
      testing::messageJSON());
  // Every case writes one file as 42.json and checks the refusal sentence. Structural faults give
  // the generic text, while failed digests and sizes give their own.
  const std::vector<Case> cases = {
      {"not JSON", "{", invalid},
      {"second value", Record{}.json() + " {}", invalid},
      {"unknown member", Record{}.json().insert(1, R"("extra":1,)"), invalid},
      {"other account", Record{.account = "43"}.json(), invalid},
      {"revision", Record{.revision = std::string(32, 'A')}.json(), invalid},
      {"revision length", Record{.revision = std::string(31, 'a')}.json(), invalid},
      {"request", Record{.request = "a b"}.json(), invalid},
      {"updated zero", Record{.updated = "0"}.json(), invalid},
      {"parent", Record{.parent = "1"}.json(), invalid},
      {"digest length", Record{.digest = std::string(63, 'a')}.json(), invalid},
      {"document not canonical-valid",
       Record{.document = R"({"format":"tavvik-device-sync","version":1})"}.json(),
       "select supported sync records"},
      {"document edited by hand",
       Record{.document = edited, .digest = core::Sha256Hex(testing::kMinimal)}.json(),
       "sync digest mismatch"},
      {"digest in capitals",
       Record{.digest =
                  [] {
                    // An upper-case copy of the right digest is still refused, so digest hex is
                    // compared case-sensitively.
                    std::string d = core::Sha256Hex(testing::kMinimal);
                    for (char& c : d) c = static_cast<char>(std::toupper(c));
                    return d;
                  }()}
           .json(),
       "sync digest mismatch"},
      {"deleted record with a document's digest",
       Record{.document = "null", .digest = core::Sha256Hex(testing::kMinimal)}.json(),
       "sync digest mismatch"},
      {"file too large", std::string(kMaxFileBytes + 1, ' '), "invalid sync file size"},
      {"largest file, not a record", std::string(kMaxFileBytes, ' '), invalid},
  };
  // The directory is remade for each case so that only 42.json is present.
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    writeFile(path("42.json"), c.file);
    EXPECT_EQ(refusal(), c.refusal) << c.name;
  }
}

// With 1026 stray files plus .lock the listing is refused, and with 1025 plus .lock it is listed.
// The entry limit therefore sits between 1026 and 1027 entries.
TEST_F(StoreOpen, InventoryLimits) {
  // .lock and 1026 other entries: the listing itself is refused.
  for (int i = 0; i < 1026; ++i) writeFile(path(fmt::format("x{}", i)), "");
  // Every entry is stray, but the inventory sentence wins, so the count is checked before any
  // single entry.
  EXPECT_EQ(refusal(), "sync inventory exceeds limit");
  // .lock and 1025: listed, then the first stray entry is refused.
  std::filesystem::remove(path("x0"));
  // The listing now fits, so the per-entry check reports the first stray file.
  EXPECT_EQ(refusal(), "unexpected sync directory entry");
}

TEST_F(StoreOpen, AtMost1024Records) {
  // Accounts 1 to 1024 have no leading zeros, so every name is a valid record name.
  for (int i = 1; i <= 1024; ++i) {
    writeFile(path(fmt::format("{}.json", i)), Record{.account = std::to_string(i)}.json());
  }
  EXPECT_EQ(refusal(), "opened");
  writeFile(path("1025.json"), Record{.account = "1025"}.json());
  // 1025 records plus .lock is 1026 entries, which is within the listing limit. The separate
  // record cap of 1024 is what refuses this directory.
  EXPECT_EQ(refusal(), "sync storage exceeds capacity");
}

}  // namespace
}  // namespace murlow::devicesync
