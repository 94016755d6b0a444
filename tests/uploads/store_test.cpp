/*
 * Exercises the upload store directly: limit checking, the layout of a stored file, Put's refusals
 * and quotas, expiry, cancellation, disk failures, Delete, and reloading the directory on open.
 * The fixture supplies a directory dir_, a fake clock_ and helpers, with WriteStored planting
 * records ahead of an open. Put stages a file with a ".pending" suffix and then renames it into
 * place. Open reads every directory entry, removes pending files, prunes expired records and
 * refuses any entry it could not have written. Tests open a store only after planting files,
 * because the directory is read only when the store opens.
 */
#include "uploads/store.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "uploads/fixtures.hpp"

namespace murlow::uploads {
namespace {

using namespace std::chrono_literals;
using testing::ID;
using testing::StoreFixture;

// One week in milliseconds (604'800'000), the default retention. The LL suffix keeps the product
// in 64 bits.
constexpr std::int64_t kWeek = 7 * 24 * 3600 * 1000LL;

// Bounds the cases pin down: retention from 1 hour to 30 days, MaxBytes from 0 to 10'485'760 and
// MaxPixels at most 16'000'000. AccountBytes may not be below MaxBytes, nor TotalBytes below
// AccountBytes, and TotalBytes reaches at most 10'737'418'240. All bounds are inclusive, as the
// pairs one past each edge show. A TotalBytes of 33'554'431 fails on its own, so the default
// account limit lies above it.
TEST(Config, LimitsMustLieInRange) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  struct Case {
    const char* what;
    Config config;
    bool ok;
  } cases[] = {
      {"start-up's limits", {}, true},
      {"retention 59 minutes", {.Retention = minutes(59)}, false},
      {"retention 1 hour", {.Retention = hours(1)}, true},
      {"retention 30 days", {.Retention = hours(30 * 24)}, true},
      {"retention past 30 days", {.Retention = hours(30 * 24) + milliseconds(1)}, false},
      {"account below max bytes", {.MaxBytes = 2000, .AccountBytes = 1999}, false},
      {"account equals max bytes",
       {.MaxBytes = 2000, .TotalBytes = 2000, .AccountBytes = 2000},
       true},
      {"total below account", {.TotalBytes = 33'554'431}, false},
      {"max bytes 10 MiB", {.MaxBytes = 10'485'760}, true},
      {"max bytes past 10 MiB", {.MaxBytes = 10'485'761}, false},
      {"negative max bytes", {.MaxBytes = -1}, false},
      {"max pixels past 16M", {.MaxPixels = 16'000'001}, false},
      {"total 10 GiB", {.TotalBytes = 10'737'418'240}, true},
      {"total past 10 GiB", {.TotalBytes = 10'737'418'241}, false},
  };
  core::Workers workers(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every failing case gives the same text, whatever limit broke.
    auto r = Store::New(testing::Limits(c.config), workers);
    EXPECT_EQ(bool(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "invalid upload storage limits");
    }
  }
  // No limit stands for a default: start-up fills every one.
  EXPECT_FALSE(Store::New({}, workers));
}

// Without a directory the store still opens, but disabled: Put refuses and List is empty.
TEST(Config, StoreWithoutDirectoryIsOff) {
  core::Workers workers(1);
  auto store = Store::New(testing::Limits({}), workers);
  ASSERT_TRUE(store);
  EXPECT_FALSE((*store)->Enabled());
  auto put = testing::Await<core::Result<Item>>([&](core::Scope scope) {
    return (*store)->Put(scope, "42", ID(1), "image/png", testing::RampPng(4, 4));
  });
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "uploads are not configured");
  EXPECT_TRUE((*store)->List("42").empty());

  // The limits are checked even with no usable directory: a bad MaxPixels fails New before the
  // directory matters.
  auto bad =
      Store::New(testing::Limits({.Directory = "/nonexistent-never", .MaxPixels = -5}), workers);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid upload storage limits");
}

using PutTest = StoreFixture;

// The file holds the record's compact JSON padded with spaces to 1024 bytes, then exactly the
// re-encoded image; it is private to the process's user.
TEST_F(PutTest, WritesHeaderAndImage) {
  auto store = MustOpen();
  std::string png = testing::RampPng(20, 10);
  auto item = Put(*store, "42", ID(7), "image/png", png);
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->id, ID(7));
  EXPECT_EQ(item->url, "/uploads/" + ID(7));
  EXPECT_EQ(item->type, "image/png");
  // No retention was given, so the default week applies.
  EXPECT_EQ(item->expires, NowMillis() + kWeek);

  std::string file = testing::ReadFile(Path(ID(7)));
  // bytes counts only the re-encoded image, not the 1024-byte record ahead of it.
  ASSERT_EQ(file.size(), 1024 + static_cast<std::size_t>(item->bytes));
  // The digest is taken over the upload as sent, not over the re-encoded image that is stored.
  std::string expected = fmt::format(
      R"({{"id":"{0}","url":"/uploads/{0}","type":"image/png","bytes":{1},"expires":{2},)"
      R"("owner":"42","digest":"{3}"}})",
      ID(7), item->bytes, item->expires, core::Sha256Hex(png));
  EXPECT_EQ(file.substr(0, expected.size()), expected);
  // Only spaces follow the record, up to offset 1024, where the image starts.
  EXPECT_EQ(file.find_first_not_of(' ', expected.size()), 1024u);
  auto pixels = testing::DecodePng(file.substr(1024));
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->width, 20u);

  struct stat st {};
  ASSERT_EQ(::stat(Path(ID(7)).c_str(), &st), 0);
  // Owner-only permissions: 0600 for the file and 0700 for the directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The staging file must be gone once the rename has put the image in place.
  EXPECT_FALSE(Exists(ID(7) + ".pending"));

  // A new store finds it again.
  store.reset();
  auto reopened = MustOpen();
  ASSERT_EQ(reopened->List("42").size(), 1u);
  EXPECT_EQ(reopened->List("42")[0].bytes, item->bytes);
}

// MaxBytes is 200'000, so a body of 200'001 bytes is one byte over. Owners must be decimal without
// a leading zero and at most 20 digits. Ids must be lower case and of full length. Types must be
// exactly image/png or image/jpeg, and the content must match the type. 4001 x 4000 is 16'004'000
// pixels, past the 16'000'000 limit. A cut-off PNG passes the header check and fails only while
// decoding, so it gets the shorter message.
TEST_F(PutTest, Refusals) {
  auto store = MustOpen({.MaxBytes = 200'000});
  std::string png = testing::RampPng(8, 8);
  std::string jpeg = testing::MakeJpeg({.width = 8, .height = 8}, testing::PhotoPixels(8, 8));
  std::string truncated = png.substr(0, png.size() - 20);
  struct Case {
    const char* what;
    std::string owner, id, mime, data;
    const char* error;
  } cases[] = {
      {"owner with leading zero", "042", ID(1), "image/png", png, "invalid upload or size"},
      {"owner not numeric", "me", ID(1), "image/png", png, "invalid upload or size"},
      {"owner of 21 digits", std::string(21, '1'), ID(1), "image/png", png,
       "invalid upload or size"},
      {"id in upper case", "42", "ABCDEF" + ID(1).substr(6), "image/png", png,
       "invalid upload or size"},
      {"id too short", "42", ID(1).substr(1), "image/png", png, "invalid upload or size"},
      {"empty body", "42", ID(1), "image/png", "", "invalid upload or size"},
      {"body over MaxBytes", "42", ID(1), "image/png", png + std::string(200'001 - png.size(), 'x'),
       "invalid upload or size"},
      {"GIF type", "42", ID(1), "image/gif", png, "only PNG and JPEG images are supported"},
      {"type with parameter", "42", ID(1), "image/png; charset=binary", png,
       "only PNG and JPEG images are supported"},
      {"PNG labelled JPEG", "42", ID(1), "image/jpeg", png,
       "invalid image or dimension limit exceeded"},
      {"JPEG labelled PNG", "42", ID(1), "image/png", jpeg,
       "invalid image or dimension limit exceeded"},
      {"4001 x 4000", "42", ID(1), "image/png", testing::GreyPng(4001, 4000),
       "invalid image or dimension limit exceeded"},
      {"truncated pixels", "42", ID(1), "image/png", truncated, "invalid image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = Put(*store, c.owner, c.id, c.mime, c.data);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().Text(), c.error);
  }
  EXPECT_TRUE(store->List("42").empty());
  // No refusal may leave even a staging file in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// 4000 x 4000 is exactly 16'000'000 pixels, so the pixel limit is inclusive.
TEST_F(PutTest, AcceptsTheLargestImage) {
  auto store = MustOpen();
  auto item = Put(*store, "42", ID(1), "image/png", testing::GreyPng(4000, 4000));
  ASSERT_TRUE(item) << item.error().Text();
}

// A low-quality JPEG grows when it is written again at quality 90.
TEST_F(PutTest, RefusesAnEncodingOverMaxBytes) {
  // A linear congruential generator fills the picture with noise. At quality 10 the upload stays
  // small, so it passes the MaxBytes check on the body, set to its size plus 100. The store's own
  // encoding is then too large.
  std::string noisy(std::size_t{256} * 256 * 3, '\0');
  std::uint32_t x = 1;
  for (auto& c : noisy) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  std::string jpeg = testing::MakeJpeg({.width = 256, .height = 256, .quality = 10}, noisy);
  auto store = MustOpen({.MaxBytes = static_cast<std::int64_t>(jpeg.size()) + 100});
  auto item = Put(*store, "42", ID(1), "image/jpeg", jpeg);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().Text(), "encoded image exceeds upload size limit");
}

// Repeating an upload an hour later returns the first item unchanged, with its expiry not moved.
// Reusing the id with different bytes, owner or type is refused instead.
TEST_F(PutTest, RepeatAnswersTheFirstItemAndOtherUsesConflict) {
  auto store = MustOpen();
  std::string png = testing::RampPng(8, 8);
  auto first = Put(*store, "42", ID(1), "image/png", png);
  ASSERT_TRUE(first);
  clock_.Advance(1h);
  auto again = Put(*store, "42", ID(1), "image/png", png);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->expires, first->expires);
  EXPECT_EQ(again->bytes, first->bytes);

  struct Case {
    const char* what;
    std::string owner, mime, data;
  } cases[] = {
      {"other bytes", "42", "image/png", testing::RampPng(9, 8)},
      {"other account", "43", "image/png", png},
      {"other type", "42", "image/jpeg", png},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = Put(*store, c.owner, ID(1), c.mime, c.data);
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().Text(), "upload identity conflict");
  }
}

// One-colour 8 x 8 images of different (small, non-zero) greys encode to the same size.
std::string grey(int level) {
  // Casting the level to char gives 64 pixels of one grey value. Levels up to 64 are used below.
  return testing::MakePng({.width = 8, .height = 8, .color = PNG_COLOR_TYPE_GRAY},
                          std::string(64, static_cast<char>(level)));
}

// The probe measures e, the stored size of one such image, then deletes it so the quotas start
// from zero. MaxBytes takes the larger of e and the upload's size, so no single image is refused.
// The account may hold 2e and the store 3e. Account "1" stores 2e and its third image is refused.
// Account "2" brings the total to 3e and its second image is refused. Deleting one of "1"'s images
// frees e, and the retry fits.
TEST_F(PutTest, QuotasCountStoredBytesAndImages) {
  std::int64_t e = 0;
  {
    auto probe = MustOpen();
    auto item = Put(*probe, "1", ID(999), "image/png", grey(1));
    ASSERT_TRUE(item);
    e = item->bytes;
    ASSERT_TRUE(Delete(*probe, "1", ID(999)));
  }
  auto upload = static_cast<std::int64_t>(grey(1).size());
  auto store =
      MustOpen({.MaxBytes = std::max(e, upload), .TotalBytes = 3 * e, .AccountBytes = 2 * e});
  auto put = [&](const char* owner, int n) {
    auto item = Put(*store, owner, ID(n), "image/png", grey(n));
    if (item) {
      EXPECT_EQ(item->bytes, e);
    }
    return item ? std::string("ok") : item.error().Text();
  };
  const std::string quota = "upload storage quota reached; delete an image or wait for expiry";
  EXPECT_EQ(put("1", 1), "ok");
  EXPECT_EQ(put("1", 2), "ok");
  EXPECT_EQ(put("1", 3), quota);  // the account's bytes
  EXPECT_EQ(put("2", 4), "ok");
  EXPECT_EQ(put("2", 5), quota);  // all bytes
  ASSERT_TRUE(Delete(*store, "1", ID(1)));
  EXPECT_EQ(put("2", 5), "ok");
}

TEST_F(PutTest, SixtyFifthImageOfAnAccountIsRefused) {
  auto store = MustOpen();
  // The first 64 images of one account all fit.
  for (int n = 0; n < 64; ++n) ASSERT_TRUE(Put(*store, "1", ID(n), "image/png", grey(n)));
  auto over = Put(*store, "1", ID(64), "image/png", grey(64));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "upload storage quota reached; delete an image or wait for expiry");
  // The 64-image limit is per account: another owner may still use the same id.
  EXPECT_TRUE(Put(*store, "2", ID(64), "image/png", grey(64)));
}

// 1024 records spread over owners "1" to "16", 64 each, so no account limit is hit. Each expires
// one second from now. The store-wide image limit refuses a new owner's upload. Once the clock
// reaches their expiry, that upload prunes all 1024 and fits.
TEST_F(PutTest, ImageCountOfTheStoreIsBounded) {
  std::string png = grey(1);
  for (int n = 0; n < 1024; ++n) {
    WriteStored(ID(n), png, NowMillis() + 1000, std::to_string(n / 64 + 1));
  }
  auto store = MustOpen();
  auto over = Put(*store, "99", ID(5000), "image/png", png);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(),
            "upload storage quota reached; delete an image or wait for expiry");
  // Once they expire, the next upload prunes them and fits.
  clock_.Advance(1s);
  EXPECT_TRUE(Put(*store, "99", ID(5000), "image/png", png));
  EXPECT_FALSE(Exists(ID(0)));
}

// List puts the soonest expiry first. An expired image is hidden at once, but its file is deleted
// only when some upload prunes. Here that upload comes from another account ("7").
TEST_F(PutTest, ExpiredImagesAreHiddenAtOnceAndPrunedByTheNextUpload) {
  auto store = MustOpen({.Retention = 1h});
  ASSERT_TRUE(Put(*store, "42", ID(1), "image/png", grey(1)));
  clock_.Advance(30min);
  ASSERT_TRUE(Put(*store, "42", ID(2), "image/png", grey(2)));
  auto listed = store->List("42");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, ID(1));  // soonest expiry first

  clock_.Advance(30min);  // ID(1) expires now
  listed = store->List("42");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, ID(2));
  EXPECT_TRUE(Exists(ID(1)));
  ASSERT_TRUE(Put(*store, "7", ID(3), "image/png", grey(3)));
  EXPECT_FALSE(Exists(ID(1)));
  EXPECT_TRUE(Exists(ID(2)));
}

// A scope cancelled before Put starts ends with ErrCanceled and no record.
TEST_F(PutTest, EndedScopeStoresNothing) {
  auto store = MustOpen();
  auto item = testing::Await<core::Result<Item>>([&](core::Scope scope) {
    scope.Cancel();
    return store->Put(scope, "42", ID(1), "image/png", grey(1));
  });
  ASSERT_FALSE(item);
  EXPECT_TRUE(item.error().Is(core::ErrCanceled));
  EXPECT_TRUE(store->List("42").empty());
}

// Disk failures come back as errors, leave no pending file and no record.
TEST_F(PutTest, DiskFailuresLeaveNothingBehind) {
  auto store = MustOpen();
  // A directory at the staging path makes the exclusive create fail, and the error text keeps the
  // system's "file exists".
  std::filesystem::create_directory(Path(ID(1) + ".pending"));  // exclusive create fails
  auto blocked = Put(*store, "42", ID(1), "image/png", grey(1));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().Text().find("file exists"), std::string::npos)
      << blocked.error().Text();

  // A non-empty directory at the final path makes the rename fail. The staging file is then
  // removed and no record is kept. The last Put shows the store still works after these failures.
  std::filesystem::create_directories(Path(ID(2)) + "/inside");  // rename over it fails
  auto renamed = Put(*store, "42", ID(2), "image/png", grey(2));
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().Text().find("rename"), std::string::npos) << renamed.error().Text();
  EXPECT_FALSE(Exists(ID(2) + ".pending"));
  EXPECT_TRUE(store->List("42").empty());
  EXPECT_TRUE(Put(*store, "42", ID(3), "image/png", grey(3)));
}

using DeleteTest = StoreFixture;

// Another account's image and an unknown id give the same error, so neither reveals whether the id
// exists.
TEST_F(DeleteTest, OnlyTheOwnerRemovesAnImage) {
  auto store = MustOpen();
  ASSERT_TRUE(Put(*store, "42", ID(1), "image/png", grey(1)));
  ASSERT_TRUE(Put(*store, "42", ID(2), "image/png", grey(2)));
  for (auto [owner, id] : {std::pair{"43", ID(1)}, std::pair{"42", ID(9)}}) {
    auto r = Delete(*store, owner, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "upload unavailable for this account");
  }
  ASSERT_TRUE(Delete(*store, "42", ID(1)));
  EXPECT_FALSE(Exists(ID(1)));
  // A file already gone is fine.
  std::filesystem::remove(Path(ID(2)));
  // Deleting still succeeds and drops the record when the file was already removed by hand.
  ASSERT_TRUE(Delete(*store, "42", ID(2)));
  EXPECT_TRUE(store->List("42").empty());
}

using OpenTest = StoreFixture;

// ID(1) is loaded. ID(2) expires exactly now, so it counts as expired and is pruned while opening.
// The half-written staging file is removed.
TEST_F(OpenTest, LoadsValidFilesDeletesPendingOnesAndPrunes) {
  std::string png = grey(1);
  WriteStored(ID(1), png, NowMillis() + 1000);
  WriteStored(ID(2), png, NowMillis());  // expires now: pruned at start-up
  std::ofstream(Path(ID(3) + ".pending")) << "half";
  auto store = MustOpen();
  ASSERT_EQ(store->List("42").size(), 1u);
  EXPECT_FALSE(Exists(ID(2)));
  EXPECT_FALSE(Exists(ID(3) + ".pending"));
}

// Each case starts from an empty directory, plants one bad entry and expects Open to fail with its
// text. Entries that are not plain data files give the first text, even a link to a valid file. A
// record that is not JSON, or has a field of the wrong JSON type, gives the second. A record whose
// id, url, type, size, owner, digest or expiry does not fit the file gives the third. 2049 entries
// give the last.
TEST_F(OpenTest, RefusesWhatItDidNotWrite) {
  std::string png = grey(1);
  std::int64_t later = NowMillis() + 1000;
  std::string digest = core::Sha256Hex(png);
  auto header = [&](std::string id, std::string url, std::string type, std::int64_t bytes,
                    std::int64_t expires, std::string owner, std::string dig) {
    return fmt::format(
        R"({{"id":"{}","url":"{}","type":"{}","bytes":{},"expires":{},"owner":"{}","digest":"{}"}})",
        id, url, type, bytes, expires, owner, dig);
  };
  const auto n = static_cast<std::int64_t>(png.size());
  const std::string url = "/uploads/" + ID(1);
  // Writes ID(1) holding the image under the header `json`.
  auto file = [&](std::string json) {
    return [&, json] { WriteStored(ID(1), png, later, "42", json); };
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  } cases[] = {
      {"hidden file", [&] { std::ofstream(Path(".DS_Store")) << "x"; },
       "upload directory contains unexpected files"},
      {"directory", [&] { std::filesystem::create_directory(Path(ID(1))); },
       "upload directory contains unexpected files"},
      {"symbolic link",
       [&] {
         WriteStored(ID(2), png, later);
         std::filesystem::create_symlink(Path(ID(2)), Path(ID(1)));
       },
       "upload directory contains unexpected files"},
      {"pending directory", [&] { std::filesystem::create_directory(Path(ID(1) + ".pending")); },
       "upload directory contains unexpected files"},
      {"not JSON", file("{nope"), "invalid upload metadata"},
      {"bytes as text", file(R"({"id":"x","bytes":"12"})"), "invalid upload metadata"},
      {"other id", file(header(ID(2), url, "image/png", n, later, "42", digest)),
       "invalid stored image"},
      {"other url", file(header(ID(1), "/x", "image/png", n, later, "42", digest)),
       "invalid stored image"},
      {"GIF type", file(header(ID(1), url, "image/gif", n, later, "42", digest)),
       "invalid stored image"},
      {"size differs", file(header(ID(1), url, "image/png", n + 1, later, "42", digest)),
       "invalid stored image"},
      {"owner 0", file(header(ID(1), url, "image/png", n, later, "0", digest)),
       "invalid stored image"},
      {"short digest", file(header(ID(1), url, "image/png", n, later, "42", digest.substr(1))),
       "invalid stored image"},
      {"no expiry", file(header(ID(1), url, "image/png", n, 0, "42", digest)),
       "invalid stored image"},
      {"too many entries",
       [&] {
         std::filesystem::create_directories(dir_);
         // 2049 entries is one past the 2048 that FullDirectoryOfPendingFilesIsCleared shows are
         // still accepted.
         for (int i = 0; i < 2049; ++i) std::ofstream(Path(ID(i) + ".pending")) << "";
       },
       "upload directory exceeds inventory limit or cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    c.make();
    auto store = Open();
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().Text(), c.error);
  }

  // Upper-case digests are valid hexadecimal; members the record lacks are ignored.
  std::filesystem::remove_all(dir_);
  // An upper-case digest is still accepted.
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  std::string json = header(ID(1), url, "image/png", n, later, "42", upper);
  // Drops the closing brace to add one more member. The store ignores members it does not know.
  WriteStored(ID(1), png, later, "42", json.substr(0, json.size() - 1) + R"(,"extra":[1]})");
  EXPECT_TRUE(Open());
}

TEST_F(OpenTest, FullDirectoryOfPendingFilesIsCleared) {
  std::filesystem::create_directories(dir_);
  // Exactly 2048 entries is within the limit, and every staging file is removed on open.
  for (int i = 0; i < 2048; ++i) std::ofstream(Path(ID(i) + ".pending")) << "";
  auto store = MustOpen();
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(OpenTest, DirectoryThatCannotBeMade) {
  std::filesystem::create_directories(std::filesystem::path(dir_).parent_path());
  // A plain file at the directory's path makes preparing the directory fail. The error keeps the
  // system's reason after the prefix.
  std::ofstream(dir_) << "a file where the directory should be";
  auto store = Open();
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Text().starts_with("prepare upload directory: "))
      << store.error().Text();
}

}  // namespace
}  // namespace murlow::uploads
