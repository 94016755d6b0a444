// Writes: revisions and conflicts, replays by request ID, identity rules, capacity, and what
// a failure at each disk step leaves behind.
#include "devicesync/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <vector>

#include "devicesync/fixtures.hpp"
#include "devicesync/stored.hpp"
#include "support/loop.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace murlow::devicesync {
namespace {

using murlow::testing::RunLoop;
using murlow::testing::Yield;
using testing::kMinimal;
using testing::Record;
using testing::writeFile;

// Parses the shared minimal fixture and dereferences the result; the tests use it for first saves
// and for the write that follows a failed one.
Document minimal() {
  return *ParseDocument(kMinimal);
}

// A second valid document, different from minimal().
Document withBookmark() {
  // Builds a valid document that differs from minimal() by one bookmark whose message comes from
  // messageJSON(); the doubled braces are fmt escapes for literal braces, and the single {} takes
  // the message.
  return *ParseDocument(fmt::format(
      R"({{"format":"tavvik-device-sync","version":1,"bookmarks":[{{"id":"b","kind":"message",)"
      R"("message":{},"created":1,"updated":2}}]}})",
      testing::messageJSON()));
}

// Revisions are made by the store, so tests check their shape against revisionPattern instead of
// comparing a fixed value.
bool isRevision(const std::string& s) {
  return revisionPattern.Match(s);
}

// Each test gets a fresh "sync" directory inside a temporary directory; open() builds a Store over
// it with the fixture's workers and manual clock, plus an optional disk-fault hook that is asked
// at each disk step.
class StoreWrite : public ::testing::Test {
 protected:
  // The store is opened against an existing directory, so creation must succeed here; the
  // assertion stops the test if the directory cannot be made or already exists.
  void SetUp() override { ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0); }

  // An empty fault injects nothing. On failure the EXPECT records the error text and nullptr comes
  // back, so every caller asserts the pointer before using it.
  std::unique_ptr<Store> open(core::DiskFault fault = {}) {
    auto s = Store::New(Config{dir_}, workers_, clock_.clock(), std::move(fault));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Reads the raw file bytes so that tests can compare exact on-disk content before and after a
  // write.
  std::string file(std::string_view name) const { return testing::readFile(path(name)); }
  bool exists(std::string_view name) const { return std::filesystem::exists(path(name)); }

  murlow::testing::TempDir tmp_;
  // One test compares a record's updated time with NowMillis read after the save, which holds only
  // while this clock does not move on its own.
  murlow::testing::ManualClock clock_;
  core::Workers workers_{2};
  // Built from tmp_, so tmp_ must stay declared above it: members are initialised in declaration
  // order.
  std::string dir_ = tmp_ / "sync";
};

TEST_F(StoreWrite, RevisionsChainAndStaleWritesConflict) {
  auto store = open();
  ASSERT_TRUE(store);
  RunLoop([&](Executor ex) -> Task<void> {
    const core::Scope scope(ex);
    // Expected revision "0" is accepted for an account that has no record yet, and the file later
    // stores it as the parent.
    auto first = co_await store->Save(scope, "42", "0", "r1", minimal());
    CO_ASSERT(first);
    EXPECT_TRUE(isRevision(first->revision));
    EXPECT_EQ(first->updated, clock_.clock().NowMillis());
    CO_ASSERT(first->document && first->canonical);
    // The canonical text equals kMinimal byte for byte, so the fixture is already in the store's
    // canonical form.
    EXPECT_EQ(*first->canonical, kMinimal);

    // The file holds the record, compact, in its member order.
    EXPECT_EQ(file("42.json"), (Record{.account = "42",
                                       .document = std::string(kMinimal),
                                       .revision = first->revision,
                                       .request = "r1",
                                       .parent = "0",
                                       .updated = std::to_string(first->updated)}
                                    .json()));
    // Read is synchronous and answers from the store's in-memory state.
    EXPECT_EQ(store->Read("42").revision, first->revision);

    // A fresh request ID rules out a replay, so naming "0" after a record exists is reported as a
    // conflict.
    auto stale = co_await store->Save(scope, "42", "0", "r2", withBookmark());
    CO_ASSERT(!stale);
    EXPECT_TRUE(stale.error().Is(ErrConflict));
    EXPECT_EQ(stale.error().Text(), "sync revision changed; fetch and review before retrying");

    // Naming the current revision succeeds, and the new record stores the previous revision as its
    // parent, which chains the revisions.
    auto second = co_await store->Save(scope, "42", first->revision, "r2", withBookmark());
    CO_ASSERT(second);
    EXPECT_NE(second->revision, first->revision);
    EXPECT_NE(file("42.json").find(R"("parent":")" + first->revision + "\""), std::string::npos);

    // Delete also checks the expected revision and request ID. The file stays, holding a null
    // document under a new revision.
    auto gone = co_await store->Delete(scope, "42", second->revision, "r3");
    CO_ASSERT(gone);
    EXPECT_FALSE(gone->document);
    const Snapshot read = store->Read("42");
    EXPECT_EQ(read.revision, gone->revision);
    EXPECT_FALSE(read.document);
    EXPECT_NE(file("42.json").find(R"("document":null)"), std::string::npos);
    // Awaiting Close lets the reopen below see every finished write.
    EXPECT_TRUE(co_await store->Close(core::Scope(ex)));
  });

  // What was written opens again: records verify and read back the same.
  auto again = open();
  ASSERT_TRUE(again);
  // After reopening, the deleted record loads from disk with a well-formed revision and still no
  // document.
  const Snapshot read = again->Read("42");
  EXPECT_TRUE(isRevision(read.revision));
  EXPECT_FALSE(read.document);
}

TEST_F(StoreWrite, RepeatedRequestAnswersAgainWithoutWriting) {
  // The hook counts pending-file creations, one per write that reaches disk. It is atomic because
  // the hook may run off the loop, on the store's workers.
  std::atomic<int> creates = 0;
  auto store = open([&](core::DiskStep step) {
    if (step == core::DiskStep::kCreatePending) ++creates;
    return 0;
  });
  ASSERT_TRUE(store);
  RunLoop([&](Executor ex) -> Task<void> {
    const core::Scope scope(ex);
    auto first = co_await store->Save(scope, "42", "0", "r1", minimal());
    CO_ASSERT(first);
    const std::string on_disk = file("42.json");

    // Same account, expected revision, request ID and document: the first answer comes back with
    // the same revision and updated time, and no pending file is created.
    auto repeat = co_await store->Save(scope, "42", "0", "r1", minimal());
    CO_ASSERT(repeat);
    EXPECT_EQ(repeat->revision, first->revision);
    EXPECT_EQ(repeat->updated, first->updated);
    EXPECT_EQ(creates.load(), 1);
    EXPECT_EQ(file("42.json"), on_disk);

    // Reusing a request ID with a different document, or with a different expected revision, is a
    // conflict, not a replay.
    auto other_document = co_await store->Save(scope, "42", "0", "r1", withBookmark());
    CO_ASSERT(!other_document);
    EXPECT_TRUE(other_document.error().Is(ErrConflict));
    auto other_parent = co_await store->Save(scope, "42", first->revision, "r1", minimal());
    CO_ASSERT(!other_parent);
    EXPECT_TRUE(other_parent.error().Is(ErrConflict));

    // A delete repeated by its request ID is answered the same way.
    auto gone = co_await store->Delete(scope, "42", first->revision, "r2");
    // The count reaches 2, one for the first save and one for the delete; the repeated delete
    // writes nothing.
    auto gone_again = co_await store->Delete(scope, "42", first->revision, "r2");
    CO_ASSERT(gone && gone_again);
    EXPECT_EQ(gone_again->revision, gone->revision);
    EXPECT_EQ(creates.load(), 2);
  });
}

TEST_F(StoreWrite, RefusesMalformedIdentities) {
  auto store = open();
  ASSERT_TRUE(store);
  struct Case {
    std::string account;
    std::string expected;
    std::string request;
  };
  // Each case breaks one field and keeps the other two valid: account 0, a leading zero, a
  // non-digit or 33 digits; expected revision empty, "00", 32 upper-case letters or 31 characters;
  // request ID empty, containing a space, or 81 characters.
  const std::vector<Case> cases = {
      {"0", "0", "r"},
      {"042", "0", "r"},
      {"4a", "0", "r"},
      {std::string(33, '9'), "0", "r"},
      {"42", "", "r"},
      {"42", "00", "r"},
      {"42", std::string(32, 'A'), "r"},
      {"42", std::string(31, 'a'), "r"},
      {"42", "0", ""},
      {"42", "0", "a b"},
      {"42", "0", std::string(81, 'r')},
  };
  RunLoop([&](Executor ex) -> Task<void> {
    for (const Case& c : cases) {
      // All cases fail with the same text.
      auto r = co_await store->Save(core::Scope(ex), c.account, c.expected, c.request, minimal());
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().Text(), "invalid sync identity or revision")
          << c.account << " " << c.expected << " " << c.request;
    }
    // The longest account and request IDs are fine.
    auto longest = co_await store->Save(core::Scope(ex), std::string(32, '9'), "0",
                                        std::string(80, '-'), minimal());
    // 32 digits and 80 dashes are accepted, so both length limits are inclusive, and dashes are
    // allowed in request IDs.
    EXPECT_TRUE(longest);
  });
}

TEST_F(StoreWrite, InvalidDocumentIsRefusedBeforeAnyWrite) {
  auto store = open();
  ASSERT_TRUE(store);
  RunLoop([&](Executor ex) -> Task<void> {
    Document d = minimal();
    d.activeWorkspace = "w";
    // Setting activeWorkspace to "w" makes minimal() fail validation, and the validation text is
    // returned as the error.
    auto r = co_await store->Save(core::Scope(ex), "42", "0", "r", std::move(d));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "active workspace is not selected");
  });
  // No record file exists, so validation ran before any disk step.
  EXPECT_FALSE(exists("42.json"));
}

TEST_F(StoreWrite, NewAccountsStopAt1024) {
  // Writes 1024 record files, accounts 1 through 1024, which the store loads when it opens.
  for (int i = 1; i <= 1024; ++i) {
    writeFile(path(fmt::format("{}.json", i)), Record{.account = std::to_string(i)}.json());
  }
  auto store = open();
  ASSERT_TRUE(store);
  RunLoop([&](Executor ex) -> Task<void> {
    // A new account beyond the 1024 loaded ones is refused.
    auto extra = co_await store->Save(core::Scope(ex), "2000", "0", "r", minimal());
    CO_ASSERT(!extra);
    EXPECT_EQ(extra.error().Text(), "sync account capacity reached");
    // Replacing an existing account still works. The save succeeds with 32 'a' as the expected
    // revision, so that is the revision a default Record carries.
    auto existing =
        co_await store->Save(core::Scope(ex), "7", std::string(32, 'a'), "r", withBookmark());
    EXPECT_TRUE(existing);
  });
}

// A document of about 2 MB: 20 workspaces of 25 display texts of 4000 characters.
Document largeDocument() {
  // Each value is 4000 x's plus two quotes. 25 keys in each of 20 workspaces gives 500 values and
  // about 2,000,000 characters in all.
  const std::string value = "\"" + std::string(4000, 'x') + "\"";
  const std::vector<std::string> keys = {"colour", "variant",  "shade",      "font",   "size",
                                         "lh",     "weight",   "spacing",    "lines",  "zebra",
                                         "times",  "keywords", "blocked",    "hidden", "hideMode",
                                         "pause",  "self",     "ping",       "notify", "nbots",
                                         "shadow", "eonly",    "scrollback", "anim",   "rbw"};
  std::string display;
  for (const std::string& k : keys) {
    // A comma goes before every entry but the first; the workspace loop does the same with w ? ","
    // : "".
    display += fmt::format(R"({}"{}":{})", display.empty() ? "" : ",", k, value);
  }
  std::string workspaces;
  for (int w = 0; w < 20; ++w) {
    workspaces +=
        fmt::format(R"({}{{"id":"w{}","name":"n","channels":["c"],"target":"c","focus":"log",)"
                    R"("settings":{{"version":1,"display":{{{}}}}}}})",
                    w ? "," : "", w, display);
  }
  return *ParseDocument(fmt::format(
      R"({{"format":"tavvik-device-sync","version":1,"workspaces":[{}]}})", workspaces));
}

// A record file of the largest size, padded with white space, quick to verify.
std::string paddedRecord(int account) {
  // Trailing spaces keep the JSON valid, and the file reaches kMaxFileBytes without a large
  // document to parse.
  std::string r = Record{.account = std::to_string(account)}.json();
  r.resize(kMaxFileBytes, ' ');
  return r;
}

TEST_F(StoreWrite, TotalStaysWithin64MiB) {
  // 31 files of 2,101,248 bytes leave 1,970,176 of the 64 MiB.
  for (int i = 1; i <= 31; ++i) writeFile(path(fmt::format("{}.json", i)), paddedRecord(i));
  auto store = open();
  ASSERT_TRUE(store);
  RunLoop([&](Executor ex) -> Task<void> {
    const core::Scope scope(ex);
    // The large document's record needs more than the 1,970,176 bytes left, so the save is refused
    // before writing.
    auto extra = co_await store->Save(scope, "40", "0", "r", largeDocument());
    CO_ASSERT(!extra);
    EXPECT_EQ(extra.error().Text(), "sync storage capacity reached");
    // Replacing a record counts only the difference.
    auto smaller = co_await store->Save(scope, "1", std::string(32, 'a'), "r", minimal());
    EXPECT_TRUE(smaller);
    // After that replacement, the same save of account 40 fits.
    auto now_fits = co_await store->Save(scope, "40", "0", "r", largeDocument());
    EXPECT_TRUE(now_fits);
    EXPECT_TRUE(co_await store->Close(core::Scope(ex)));
  });
  // With 40.json removed, 1.json padded again and 32.json added, there are 32 files of 2,101,248
  // bytes, which is 67,239,936. That is 131,072 over 67,108,864, so opening the store fails.
  std::filesystem::remove(path("40.json"));
  writeFile(path("1.json"), paddedRecord(1));
  writeFile(path("32.json"), paddedRecord(32));
  auto s = Store::New(Config{dir_}, workers_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "sync storage exceeds capacity");
}

// A failure before the rename leaves the previous record current on disk and in memory, and
// no pending file; a failure of the directory flush after it leaves the new record current
// and says the outcome is uncertain.
TEST_F(StoreWrite, FailureAtEachDiskStep) {
  // applied marks steps after the rename, where the new record is already current when the error
  // is returned.
  struct Case {
    core::DiskStep step;
    std::string message;  // the error's own sentence
    bool applied;
  };
  const std::string incomplete = "sync write incomplete";
  const std::string uncertain = "sync outcome uncertain; fetch current revision";
  // The steps in order: create pending file, write, flush, close, rename, then open, flush and
  // close the directory. EACCES reads as "permission denied" in the step-specific messages.
  const std::vector<Case> cases = {
      {core::DiskStep::kCreatePending, "create 42.pending: permission denied", false},
      {core::DiskStep::kWrite, incomplete, false},
      {core::DiskStep::kFlush, incomplete, false},
      {core::DiskStep::kClose, incomplete, false},
      {core::DiskStep::kRename, "rename 42.pending: permission denied", false},
      {core::DiskStep::kOpenDirectory, uncertain, true},
      {core::DiskStep::kFlushDirectory, uncertain, true},
      {core::DiskStep::kCloseDirectory, uncertain, true},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty directory, so no record from an earlier case carries over.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    std::atomic<bool> fail = false;
    // fail stays false for the first save; after that the hook returns EACCES only at the step
    // under test.
    auto store = open([&](core::DiskStep step) { return fail && step == c.step ? EACCES : 0; });
    ASSERT_TRUE(store);
    RunLoop([&](Executor ex) -> Task<void> {
      const core::Scope scope(ex);
      auto first = co_await store->Save(scope, "42", "0", "r1", minimal());
      CO_ASSERT(first);
      const std::string before = file("42.json");

      fail = true;
      auto second = co_await store->Save(scope, "42", first->revision, "r2", withBookmark());
      CO_ASSERT(!second);
      // Message() is compared because it holds the error's own sentence; Text() is printed only as
      // a diagnostic.
      EXPECT_EQ(second.error().Message(), c.message) << second.error().Text();
      // In every case, before or after the rename, no 42.pending is left behind.
      EXPECT_FALSE(exists("42.pending"));
      const Snapshot now = store->Read("42");
      if (c.applied) {
        EXPECT_NE(now.revision, first->revision);
        EXPECT_NE(file("42.json"), before);
        EXPECT_NE(file("42.json").find(now.revision), std::string::npos);
      } else {
        EXPECT_EQ(now.revision, first->revision);
        EXPECT_EQ(file("42.json"), before);
      }

      // The store goes on: the next write names whatever is current.
      fail = false;
      // The third save names whichever revision Read reports, the old one or the new one, and must
      // succeed once faults stop.
      auto third = co_await store->Save(scope, "42", now.revision, "r3", minimal());
      EXPECT_TRUE(third) << third.error().Text();
      EXPECT_TRUE(co_await store->Close(core::Scope(ex)));
    });
    // Reopening must succeed after every step, so what each failure leaves on disk still loads;
    // the step number is printed on failure.
    EXPECT_TRUE(open()) << static_cast<int>(c.step);
  }
}

TEST_F(StoreWrite, CloseWaitsForTheWriteOnDisk) {
  std::atomic<bool> writing = false;
  std::latch release(1);
  // The hook blocks the thread that runs the write step until the latch is released; writing tells
  // the loop that the save has reached disk.
  auto store = open([&](core::DiskStep step) {
    if (step == core::DiskStep::kWrite) {
      writing = true;
      release.wait();
    }
    return 0;
  });
  ASSERT_TRUE(store);
  RunLoop([&](Executor ex) -> Task<void> {
    std::optional<core::Result<Snapshot>> saved;
    std::optional<core::Result<void>> closed;
    auto save = [&]() -> Task<void> {
      saved = co_await store->Save(core::Scope(ex), "42", "0", "r1", minimal());
    };
    auto close = [&]() -> Task<void> { closed = co_await store->Close(core::Scope(ex)); };
    asio::co_spawn(ex, save(), asio::detached);
    while (!writing) co_await Yield(1);
    asio::co_spawn(ex, close(), asio::detached);
    co_await Yield();
    // One yield later Close has not finished and the store is still enabled, because Close waits
    // for the blocked write.
    EXPECT_FALSE(closed);
    EXPECT_TRUE(store->Enabled());
    // Releasing the latch lets the write finish, and then Close finishes too.
    release.count_down();
    while (!saved || !closed) co_await Yield(1);
    EXPECT_TRUE(*saved);
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(store->Enabled());
    // Closed: writes are refused, reads still answer from memory.
    auto refused =
        co_await store->Save(core::Scope(ex), "42", (*saved)->revision, "r2", withBookmark());
    CO_ASSERT(!refused);
    EXPECT_TRUE(refused.error().Is(ErrDisabled));
    // After Close, saves fail with ErrDisabled, but Read still returns the saved revision from
    // memory.
    EXPECT_EQ(store->Read("42").revision, (*saved)->revision);
  });
}

}  // namespace
}  // namespace murlow::devicesync
