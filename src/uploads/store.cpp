/*
 * Keeps uploaded images as files in one directory and mirrors their records in a map keyed by id.
 * Each file is a 1024-byte JSON record padded with spaces, followed by the re-encoded image. open
 * loads and checks every file; a store without an open directory is disabled. Put, Delete, Serve
 * and Close take the async mutex and run file work on the worker pool. Expired records are removed
 * at open and before each Put; List and Serve hide them until then.
 */
#include "uploads/store.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/async_mutex.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "net/respond.hpp"
#include "net/static_files.hpp"
#include "uploads/image.hpp"
#include "uploads/record.hpp"
#include "uploads/routes.hpp"

namespace murlow::uploads {
namespace {

// Removes the files one by one, stopping at the first failure: how many went, and why not more.
struct removal {
  std::size_t removed = 0;
  std::optional<core::Error> failure;
};

// Example: names a, b, c where b cannot be removed gives removed 1 and b's error; c is never
// tried.
removal removeFiles(int root, const std::vector<std::string>& names) {
  removal out;
  for (const auto& name : names) {
    if (auto done = core::RemoveFile(root, name); !done) {
      out.failure = done.error();
      break;
    }
    ++out.removed;
  }
  return out;
}

}  // namespace

struct Store::state {
  state(Config c, core::Workers& w, core::Clock k, core::DiskFault f)
      : cfg(std::move(c)), workers(w), clock(std::move(k)), fault(std::move(f)) {}

  core::Result<void> open();
  core::Result<void> load(const core::DirEntry& entry);
  std::vector<std::string> expired() const;
  // Removes every record whose expiry has come, file first.
  void forget(const std::vector<std::string>& names, const removal& done);
  core::Result<void> pruneNow();
  Task<core::Result<void>> prune();

  Config cfg;
  core::Workers& workers;
  core::Clock clock;
  core::DiskFault fault;
  core::FileHandle root;
  core::AsyncMutex mu;
  std::unordered_map<std::string, stored> rows;
  // Owns each routes object whose handlers are bound to it, so they live as long as the store.
  std::vector<std::unique_ptr<routes>> registrations;
};

Store::Store(std::unique_ptr<state> s) : s_(std::move(s)) {}

Store::~Store() = default;

core::Result<std::unique_ptr<Store>> Store::New(Config config, core::Workers& workers,
                                                core::Clock clock, core::DiskFault fault) {
  if (!validLimits(config)) return ErrInvalidLimits;
  std::unique_ptr<Store> store(new Store(
      std::make_unique<state>(std::move(config), workers, std::move(clock), std::move(fault))));
  // An empty Directory gives a store that never opens root: Enabled is false, Put answers
  // ErrNotConfigured and the routes answer 503.
  if (store->s_->cfg.Directory.empty()) return store;
  if (auto opened = store->s_->open(); !opened) return opened.error();
  return store;
}

core::Result<void> Store::state::open() {
  if (auto made = core::MakePrivateDirectories(cfg.Directory); !made) {
    return core::Error::Wrap("prepare upload directory", made.error());
  }
  auto dir = core::OpenDirectory(cfg.Directory);
  if (!dir) return core::Error::Wrap("open upload directory", dir.error());
  root = std::move(*dir);
  auto verified = core::ScanDirectory(
      root.get(), {
                      .MaxEntries = kMaxDirectoryEntries,
                      .Inventory = ErrInventory,
                      .PendingStem = validID,
                      .Visit = [this](const core::DirEntry& e) { return load(e); },
                  });
  if (verified) verified = pruneNow();
  if (verified) return core::Ok();
  // On any failure root is closed and the map emptied, so the store stays disabled and holds no
  // half-loaded records; a failure to close is joined to the first error.
  std::vector<core::Error> errors{verified.error()};
  if (auto closed = root.Close(); !closed) errors.push_back(closed.error());
  rows.clear();
  return core::JoinErrors(errors);
}

core::Result<void> Store::state::load(const core::DirEntry& entry) {
  // Any entry that is not a regular file named by an id fails the whole scan, so one stray file
  // keeps the store disabled. Only the header and the file size are read.
  if (!entry.regular || !validID(entry.name)) return ErrUnexpectedFiles;
  auto start = core::ReadStart(root.get(), entry.name, kHeaderBytes);
  if (!start) return ErrInvalidMetadata;
  auto record = decodeRecord(start->head);
  if (!record) return record.error();
  if (!verifyRecord(*record, entry.name, start->size)) return ErrInvalidStored;
  rows.emplace(entry.name, std::move(*record));
  return core::Ok();
}

std::vector<std::string> Store::state::expired() const {
  std::vector<std::string> out;
  const std::int64_t now = clock.NowMillis();
  for (const auto& [id, row] : rows) {
    // A record expires at expires <= now, matching List's now < expires and Serve's now >=
    // expires: an item is shown up to, but not including, its expiry millisecond.
    if (row.item.expires <= now) out.push_back(id);
  }
  return out;
}

// Only the first done.removed names left the disk, so only those leave the map; the rest stay and
// are tried again at the next prune.
void Store::state::forget(const std::vector<std::string>& names, const removal& done) {
  for (std::size_t i = 0; i < done.removed; ++i) rows.erase(names[i]);
}

core::Result<void> Store::state::pruneNow() {
  const auto names = expired();
  const removal done = removeFiles(root.get(), names);
  forget(names, done);
  if (done.failure) return *done.failure;
  return core::Ok();
}

Task<core::Result<void>> Store::state::prune() {
  const auto names = expired();
  if (names.empty()) co_return core::Ok();
  auto job = [dir = root.get(), &names] { return removeFiles(dir, names); };
  const removal done = co_await workers.Run(std::move(job));
  forget(names, done);
  if (done.failure) co_return *done.failure;
  co_return core::Ok();
}

const Config& Store::Limits() const {
  return s_->cfg;
}

bool Store::Enabled() const {
  return s_->root.valid();
}

Task<core::Result<Item>> Store::Put(core::Scope scope, std::string owner, std::string id,
                                    std::string mime, std::string data) {
  state& s = *s_;
  if (!Enabled()) co_return ErrNotConfigured;
  if (!validAccount(owner) || !validID(id) || data.empty() ||
      data.size() > static_cast<std::uint64_t>(s.cfg.MaxBytes)) {
    co_return ErrInvalidUpload;
  }
  auto guard = co_await s.mu.Lock(scope);
  if (!guard) co_return guard.error();
  if (!Enabled()) co_return ErrNotConfigured;  // closed while waiting
  if (auto err = scope.Err()) co_return *err;
  // Pruning first keeps expired records out of the id-conflict and quota checks below, so an
  // expired id can be uploaded again.
  if (auto pruned = co_await s.prune(); !pruned) co_return pruned.error();

  // The digest is of the bytes as uploaded, not of the re-encoding, so the same upload sent again
  // hashes the same.
  auto hash = [&data] { return core::Sha256Hex(data); };
  std::string digest = co_await s.workers.Run(std::move(hash));
  if (auto it = s.rows.find(id); it != s.rows.end()) {
    const stored& row = it->second;
    // The same id from the same account with the same bytes and type returns the stored item, so a
    // repeated post gets 201 again; any other use of a taken id conflicts. This runs before the
    // type check.
    if (row.owner == owner && row.digest == digest && row.item.type == mime) co_return row.item;
    co_return ErrIdentityConflict;
  }
  if (mime != "image/png" && mime != "image/jpeg") co_return ErrUnsupportedType;

  // The header's room first, then the image: the file is written from this one buffer.
  auto reencode = [&data, &mime, max_pixels = s.cfg.MaxPixels,
                   max_bytes = s.cfg.MaxBytes]() -> core::Result<std::string> {
    // Sanitize appends after 1024 spaces; the record later overwrites the start of them, and the
    // rest stay as padding that decodeRecord accepts as trailing spaces.
    std::string out(kHeaderBytes, ' ');
    auto done = Sanitize(data, mime, static_cast<std::uint64_t>(max_pixels),
                         static_cast<std::size_t>(max_bytes), out);
    if (!done) return done.error();
    return out;
  };
  auto file = co_await s.workers.Run(std::move(reencode));
  if (!file) co_return file.error();
  if (auto err = scope.Err()) co_return *err;

  const auto encoded = static_cast<std::int64_t>(file->size() - kHeaderBytes);
  std::int64_t all = 0, mine = 0;
  std::size_t count = 0;
  for (const auto& [_, row] : s.rows) {
    all += row.item.bytes;
    if (row.owner == owner) {
      mine += row.item.bytes;
      ++count;
    }
  }
  // Counts are checked before adding, giving at most 1024 images and 64 per account. Example:
  // AccountBytes 20 MiB with 18 MiB held and 3 MiB encoded gives 21 MiB, so ErrQuota.
  if (s.rows.size() >= kMaxImages || count >= kMaxAccountImages ||
      all + encoded > s.cfg.TotalBytes || mine + encoded > s.cfg.AccountBytes) {
    co_return ErrQuota;
  }

  stored record{
      .item = {.id = id,
               .url = "/uploads/" + id,
               .type = mime,
               .bytes = encoded,
               .expires = s.clock.NowMillis() + s.cfg.Retention.count()},
      .owner = owner,
      .digest = digest,
  };
  const std::string header = encodeRecord(record);
  // The record must leave at least one space before the image.
  if (header.size() >= kHeaderBytes) co_return ErrMetadataBound;
  file->replace(0, header.size(), header);

  // ReplaceFile gets id.pending and id as its pending and final names; the map gains the record
  // only after it succeeds, so a failed write leaves the map as before.
  auto write = [dir = s.root.get(), &id, &file, &s] {
    return core::ReplaceFile(dir, {.pending = id + ".pending", .final = id}, *file, s.fault);
  };
  if (auto written = co_await s.workers.Run(std::move(write)); !written) {
    co_return written.error();
  }
  Item item = record.item;
  s.rows.emplace(id, std::move(record));
  co_return item;
}

// Reads the map without taking mu. Sorted soonest expiry first, with the id breaking ties so equal
// expiries keep a fixed order.
std::vector<Item> Store::List(std::string_view owner) const {
  std::vector<Item> items;
  const std::int64_t now = s_->clock.NowMillis();
  for (const auto& [_, row] : s_->rows) {
    if (row.owner == owner && now < row.item.expires) items.push_back(row.item);
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.expires != b.expires ? a.expires < b.expires : a.id < b.id;
  });
  return items;
}

Task<core::Result<void>> Store::Delete(core::Scope scope, std::string owner, std::string id) {
  state& s = *s_;
  auto guard = co_await s.mu.Lock(scope);
  if (!guard) co_return guard.error();
  auto it = s.rows.find(id);
  // Another account's id answers exactly as a missing one. Expiry is not checked, so an owner can
  // delete an expired record that has not yet been pruned.
  if (!Enabled() || it == s.rows.end() || it->second.owner != owner) co_return ErrUnavailable;
  auto remove = [dir = s.root.get(), &id] { return core::RemoveFile(dir, id); };
  if (auto removed = co_await s.workers.Run(std::move(remove)); !removed) {
    co_return removed.error();
  }
  s.rows.erase(id);
  co_return core::Ok();
}

Task<void> Store::Serve(net::ResponseWriter& w, net::Request& r, std::string id) {
  state& s = *s_;
  auto guard = co_await s.mu.Lock(r.Scope());
  if (!guard) co_return;  // the client has gone
  auto it = s.rows.find(id);
  if (!Enabled() || it == s.rows.end() || s.clock.NowMillis() >= it->second.item.expires) {
    // The lock is released before this 404, and again after the open below, so streaming the body
    // never holds mu.
    guard->Unlock();
    co_return net::Error(w, "404 page not found", 404);
  }
  const Item item = it->second.item;
  // Opened under the lock, so a removal cannot come between the lookup and the open.
  auto open = [dir = s.root.get(), &id] { return core::OpenAt(dir, id, kHeaderBytes); };
  core::OpenedFile file = co_await s.workers.Run(std::move(open));
  guard->Unlock();
  if (file.failure == core::OpenFailure::kOpen) co_return net::Error(w, "404 page not found", 404);
  if (file.failure == core::OpenFailure::kSeek) co_return net::Error(w, "image unavailable", 503);
  net::Headers& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("Content-Disposition", item.type == "image/png" ? "inline; filename=\"image.png\""
                                                        : "inline; filename=\"image.jpg\"");
  net::Content content;
  content.fd = file.file.get();
  content.offset = kHeaderBytes;
  content.size = static_cast<std::uint64_t>(item.bytes);
  content.content_type = item.type;
  net::LogUnsent("image response closed", co_await net::ServeContent(w, r, content, &s.workers));
  if (auto closed = file.file.Close(); !closed) {
    core::log::Debug("image read closed", {{"error", closed.error()}});
  }
}

// Waits for whichever Put, Delete or Serve holds mu; once root is closed, Enabled is false and a
// Put that was waiting answers ErrNotConfigured.
Task<core::Result<void>> Store::Close(const core::Scope& scope) {
  auto guard = co_await s_->mu.Lock(scope);
  if (!guard) co_return guard.error();
  co_return s_->root.Close();
}

void Store::Register(net::Router& mux, net::Authorize authorize) {
  s_->registrations.push_back(std::make_unique<routes>(*this, std::move(authorize)));
  s_->registrations.back()->Register(mux);
}

}  // namespace murlow::uploads
