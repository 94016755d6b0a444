#include "uploads/store.hpp"

#include <algorithm>

#include "core/crypto.hpp"
#include "uploads/image.hpp"
#include "uploads/record.hpp"

namespace murlow::uploads {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kDefaultMaxBytes = 5 * kMiB;
constexpr std::int64_t kLimitMaxBytes = 10 * kMiB;
constexpr std::int64_t kDefaultMaxPixels = 16'000'000;
constexpr std::int64_t kDefaultTotalBytes = 256 * kMiB;
constexpr std::int64_t kLimitTotalBytes = 10 * 1024 * kMiB;
constexpr std::int64_t kDefaultAccountBytes = 32 * kMiB;
constexpr std::chrono::milliseconds kDefaultRetention = 7 * 24h;
constexpr std::chrono::milliseconds kMinRetention = 1h;
constexpr std::chrono::milliseconds kMaxRetention = 30 * 24h;
// Two more than allowed, so that an overfull directory is told from a full one.
constexpr std::size_t kListingLimit = kMaxDirectoryEntries + 2;

bool pendingName(std::string_view name) {
  return name.ends_with(".pending") && validID(name.substr(0, name.size() - 8));
}

// Removes the files one by one, stopping at the first failure: how many went, and why not more.
struct removal {
  std::size_t removed = 0;
  std::optional<core::Error> failure;
};

removal removeFiles(int root, const std::vector<std::string>& names) {
  removal out;
  for (const auto& name : names) {
    if (auto done = removeFile(root, name); !done) {
      out.failure = done.error();
      break;
    }
    ++out.removed;
  }
  return out;
}

}  // namespace

core::Result<Config> withDefaults(Config c) {
  if (c.MaxBytes == 0) c.MaxBytes = kDefaultMaxBytes;
  if (c.MaxPixels == 0) c.MaxPixels = kDefaultMaxPixels;
  if (c.TotalBytes == 0) c.TotalBytes = kDefaultTotalBytes;
  if (c.AccountBytes == 0) c.AccountBytes = kDefaultAccountBytes;
  if (c.Retention == 0ms) c.Retention = kDefaultRetention;
  bool ok = c.MaxBytes >= 1 && c.MaxBytes <= kLimitMaxBytes && c.MaxPixels >= 1 &&
            c.MaxPixels <= kDefaultMaxPixels && c.AccountBytes >= c.MaxBytes &&
            c.TotalBytes >= c.AccountBytes && c.TotalBytes <= kLimitTotalBytes &&
            c.Retention >= kMinRetention && c.Retention <= kMaxRetention;
  if (!ok) return ErrInvalidLimits;
  return c;
}

Store::Store(const Config& config, core::Workers& workers, Clock now)
    : cfg_(config), now_(std::move(now)), workers_(workers) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Store::~Store() = default;

core::Result<std::unique_ptr<Store>> Store::New(const Config& config, core::Workers& workers,
                                                Clock now) {
  auto effective = withDefaults(config);
  if (!effective) return effective.error();
  std::unique_ptr<Store> store(new Store(*effective, workers, std::move(now)));
  if (store->cfg_.Directory.empty()) return store;
  if (auto opened = store->open(); !opened) return opened.error();
  return store;
}

core::Result<void> Store::open() {
  if (auto made = core::MakePrivateDirectories(cfg_.Directory); !made) {
    return core::Error::Wrap("prepare upload directory", made.error());
  }
  auto root = core::OpenDirectory(cfg_.Directory);
  if (!root) return core::Error::Wrap("open upload directory", root.error());
  root_ = std::move(*root);
  auto verified = [&]() -> core::Result<void> {
    auto entries = core::ListDirectory(root_.get(), kListingLimit);
    if (!entries || entries->size() > kMaxDirectoryEntries) return ErrInventory;
    for (const auto& entry : *entries) {
      if (auto loaded = load(entry); !loaded) return loaded.error();
    }
    return pruneNow();
  }();
  if (verified) return core::Ok();
  std::vector<core::Error> errors{verified.error()};
  if (auto closed = root_.Close(); !closed) errors.push_back(closed.error());
  rows_.clear();
  return core::JoinErrors(errors);
}

core::Result<void> Store::load(const core::DirEntry& entry) {
  if (entry.regular && pendingName(entry.name)) return removeFile(root_.get(), entry.name);
  if (!entry.regular || !validID(entry.name)) return ErrUnexpectedFiles;
  auto start = readStart(root_.get(), entry.name, kHeaderBytes);
  if (!start) return ErrInvalidMetadata;
  auto record = decodeRecord(start->head);
  if (!record) return record.error();
  if (!verifyRecord(*record, entry.name, start->size)) return ErrInvalidStored;
  rows_.emplace(entry.name, std::move(*record));
  return core::Ok();
}

std::int64_t Store::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

std::vector<std::string> Store::expired() const {
  std::vector<std::string> out;
  std::int64_t now = nowMillis();
  for (const auto& [id, row] : rows_) {
    if (row.item.expires <= now) out.push_back(id);
  }
  return out;
}

core::Result<void> Store::pruneNow() {
  auto names = expired();
  removal done = removeFiles(root_.get(), names);
  for (std::size_t i = 0; i < done.removed; ++i) rows_.erase(names[i]);
  if (done.failure) return *done.failure;
  return core::Ok();
}

Task<core::Result<void>> Store::prune() {
  auto names = expired();
  if (names.empty()) co_return core::Ok();
  auto job = [root = root_.get(), &names] { return removeFiles(root, names); };
  removal done = co_await workers_.Run(std::move(job));
  for (std::size_t i = 0; i < done.removed; ++i) rows_.erase(names[i]);
  if (done.failure) co_return *done.failure;
  co_return core::Ok();
}

Task<core::Result<Item>> Store::Put(core::Scope scope, std::string owner, std::string id,
                                    std::string mime, std::string data) {
  if (!Enabled()) co_return ErrNotConfigured;
  if (!validAccount(owner) || !validID(id) || data.empty() ||
      data.size() > static_cast<std::uint64_t>(cfg_.MaxBytes)) {
    co_return ErrInvalidUpload;
  }
  auto guard = co_await mu_.Lock(scope);
  if (!guard) co_return guard.error();
  if (!Enabled()) co_return ErrNotConfigured;  // closed while waiting
  if (auto err = scope.Err()) co_return *err;
  if (auto pruned = co_await prune(); !pruned) co_return pruned.error();

  auto hash = [&data] { return core::Sha256Hex(data); };
  std::string digest = co_await workers_.Run(std::move(hash));
  if (auto it = rows_.find(id); it != rows_.end()) {
    const stored& row = it->second;
    if (row.owner == owner && row.digest == digest && row.item.type == mime) co_return row.item;
    co_return ErrIdentityConflict;
  }
  if (mime != "image/png" && mime != "image/jpeg") co_return ErrUnsupportedType;

  // The header's room first, then the image: the file is written from this one buffer.
  auto reencode = [&data, &mime, max_pixels = cfg_.MaxPixels,
                   max_bytes = cfg_.MaxBytes]() -> core::Result<std::string> {
    std::string out(kHeaderBytes, ' ');
    auto done = Sanitize(data, mime, static_cast<std::uint64_t>(max_pixels),
                         static_cast<std::size_t>(max_bytes), out);
    if (!done) return done.error();
    return out;
  };
  auto file = co_await workers_.Run(std::move(reencode));
  if (!file) co_return file.error();
  if (auto err = scope.Err()) co_return *err;

  auto encoded = static_cast<std::int64_t>(file->size() - kHeaderBytes);
  std::int64_t all = 0, mine = 0;
  std::size_t count = 0;
  for (const auto& [_, row] : rows_) {
    all += row.item.bytes;
    if (row.owner == owner) {
      mine += row.item.bytes;
      ++count;
    }
  }
  if (rows_.size() >= kMaxImages || count >= kMaxAccountImages || all + encoded > cfg_.TotalBytes ||
      mine + encoded > cfg_.AccountBytes) {
    co_return ErrQuota;
  }

  stored record{
      .item = {.id = id,
               .url = "/uploads/" + id,
               .type = mime,
               .bytes = encoded,
               .expires = nowMillis() + cfg_.Retention.count()},
      .owner = owner,
      .digest = digest,
  };
  std::string header = encodeRecord(record);
  if (header.size() >= kHeaderBytes) co_return ErrMetadataBound;
  file->replace(0, header.size(), header);

  auto write = [root = root_.get(), &id, &file] { return writeFile(root, id, *file); };
  auto written = co_await workers_.Run(std::move(write));
  if (!written) co_return written.error();
  Item item = record.item;
  rows_.emplace(id, std::move(record));
  co_return item;
}

std::vector<Item> Store::List(std::string_view owner) const {
  std::vector<Item> items;
  std::int64_t now = nowMillis();
  for (const auto& [_, row] : rows_) {
    if (row.owner == owner && now < row.item.expires) items.push_back(row.item);
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.expires != b.expires ? a.expires < b.expires : a.id < b.id;
  });
  return items;
}

Task<core::Result<void>> Store::Delete(core::Scope scope, std::string owner, std::string id) {
  auto guard = co_await mu_.Lock(scope);
  if (!guard) co_return guard.error();
  auto it = rows_.find(id);
  if (!Enabled() || it == rows_.end() || it->second.owner != owner) co_return ErrUnavailable;
  auto remove = [root = root_.get(), &id] { return removeFile(root, id); };
  auto removed = co_await workers_.Run(std::move(remove));
  if (!removed) co_return removed.error();
  rows_.erase(id);
  co_return core::Ok();
}

Task<core::Result<void>> Store::Close(core::Scope scope) {
  auto guard = co_await mu_.Lock(scope);
  if (!guard) co_return guard.error();
  co_return root_.Close();
}

}  // namespace murlow::uploads
