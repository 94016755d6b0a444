// The durable-file steps the stores share: a replacement that fails at any step leaves the
// old file whole and no pending file, and the start-up scan removes only the remnants of
// interrupted writes.
#include "core/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support/temp_dir.hpp"

namespace murlow::core {
namespace {

// Reads the file as raw bytes; a missing file gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Files : public ::testing::Test {
 protected:
  // Each test works through a handle to a fresh temporary directory; the ASSERT stops the test if
  // it cannot be opened.
  void SetUp() override {
    auto d = OpenDirectory(tmp_.path());
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
  }
  // Writes by path outside the code under test, so each case can set up old content directly.
  void put(const std::string& name, std::string_view data) {
    std::ofstream(tmp_ / name, std::ios::binary) << data;
  }

  murlow::testing::TempDir tmp_;
  FileHandle dir_;
};

TEST_F(Files, ReplacementFailsWholeAtEveryStep) {
  // The pending name is written first and renamed to final; incomplete is the sentence reported
  // when a write-side step fails.
  const Replacement names{.pending = "a.pending", .final = "a", .incomplete = "write incomplete"};
  struct Case {
    DiskStep step;
    std::string message;  // the error's own sentence
  };
  const std::vector<Case> cases = {
      {DiskStep::kCreatePending, "create a.pending: input/output error"},
      {DiskStep::kWrite, "write incomplete"},
      {DiskStep::kFlush, "write incomplete"},
      {DiskStep::kClose, "write incomplete"},
      {DiskStep::kRename, "rename a.pending: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    put("a", "old");
    // The hook is asked at every DiskStep and returns an errno to fail that step, here EIO for the
    // step under test only, or 0 to let it proceed.
    auto r =
        ReplaceFile(dir_.get(), names, "new", [&](DiskStep s) { return s == c.step ? EIO : 0; });
    ASSERT_FALSE(r);
    // Create and rename failures name the file and the errno text, while write, flush and close
    // failures all give the fixed incomplete sentence.
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_EQ(readAll(tmp_ / "a"), "old");
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "a.pending"));
  }
  // A pending file that is already there is never written through.
  put("a.pending", "someone else's");
  // An empty hook injects no failure, so only the pending file already present makes this call
  // fail.
  EXPECT_FALSE(ReplaceFile(dir_.get(), names, "new", {}));
  EXPECT_EQ(readAll(tmp_ / "a.pending"), "someone else's");
  std::filesystem::remove(tmp_ / "a.pending");

  ASSERT_TRUE(ReplaceFile(dir_.get(), names, "new", {}));
  EXPECT_EQ(readAll(tmp_ / "a"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "a").c_str(), &st), 0);
  // The replacement is created with owner read and write permission only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(FlushDirectory(dir_.get(), {}));
  // FlushDirectory takes the same hook and reports failure when kFlushDirectory is made to fail.
  EXPECT_FALSE(FlushDirectory(dir_.get(),
                              [](DiskStep s) { return s == DiskStep::kFlushDirectory ? EIO : 0; }));
}

// PendingStem decides which .pending names are remnants: a regular file with an accepted stem is
// deleted without being visited, while an unaccepted stem or a directory goes to Visit like any
// other entry.
TEST_F(Files, ScanRemovesOnlyRemnantsAndStopsAtTheFirstRefusal) {
  put("7.pending", "half");      // a remnant
  put("x.pending", "not ours");  // a stem the store never writes
  put("7", "record");
  std::filesystem::create_directory(tmp_ / "8.pending");  // not a regular file
  std::set<std::string> visited;
  const DirectoryScan scan{
      .MaxEntries = 4,
      .Inventory = Error("too many"),
      .PendingStem = [](std::string_view stem) { return stem == "7" || stem == "8"; },
      .Visit =
          [&](const DirEntry& e) {
            visited.insert(e.name);
            return Ok();
          },
  };
  ASSERT_TRUE(ScanDirectory(dir_.get(), scan));
  EXPECT_EQ(visited, (std::set<std::string>{"x.pending", "7", "8.pending"}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "7.pending"));

  put("9", "");
  put("10", "");
  // The two new files bring the directory to five entries, past MaxEntries of 4, so the scan fails
  // with the Inventory error itself.
  auto full = ScanDirectory(dir_.get(), scan);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "too many");

  DirectoryScan refusing = scan;
  refusing.MaxEntries = 16;
  // With room to spare, the first error from Visit ends the scan and is returned unchanged.
  refusing.Visit = [](const DirEntry&) -> Result<void> { return Error("unexpected"); };
  put("7.pending", "half");
  auto refused = ScanDirectory(dir_.get(), refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "unexpected");
}

// ReadStart returns at most the requested number of bytes as head plus the file's full size; a cap
// above the size gives the whole file, and a symbolic link is refused.
TEST_F(Files, ReadStartGivesTheHeadAndTheWholeSize) {
  put("f", std::string(5000, 'x'));
  auto head = ReadStart(dir_.get(), "f", 1024);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->head, std::string(1024, 'x'));
  EXPECT_EQ(head->size, 5000u);
  auto whole = ReadStart(dir_.get(), "f", 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->head.size(), 5000u);
  std::filesystem::create_symlink(tmp_ / "f", tmp_ / "link");
  EXPECT_FALSE(ReadStart(dir_.get(), "link", 1024));
}

}  // namespace
}  // namespace murlow::core
