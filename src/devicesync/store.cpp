/*
 * Keeps one JSON record per account in a private directory and mirrors the records in memory.
 * Store::New opens the directory and locks it, then loads every entry. Loading verifies each
 * record's identity fields and the digest of its canonical document, and sums file sizes against
 * the capacity limits. Save canonicalizes and hashes the document on the worker pool, while Delete
 * prepares a "null" document. Both go to state::write, which checks revision and request ID under
 * the async mutex, replaces the file, updates memory, then flushes the directory. Read looks rows
 * up directly, without taking the mutex.
 */
#include "devicesync/store.hpp"

#include <sys/stat.h>

#include <unordered_map>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "devicesync/record.hpp"
#include "devicesync/routes.hpp"
#include "devicesync/stored.hpp"

namespace murlow::devicesync {
namespace {

const core::Error errPrivate{"sync requires a dedicated private 0700 directory"};
const core::Error errLocked{"sync directory already in use or locking unavailable"};
const core::Error errInventory{"sync inventory exceeds limit"};
const core::Error errLockEntry{"invalid sync lock entry"};
const core::Error errEntry{"unexpected sync directory entry"};
const core::Error errFileSize{"invalid sync file size"};
const core::Error errRecord{"invalid sync record"};
const core::Error errDigest{"sync digest mismatch"};
const core::Error errStartCapacity{"sync storage exceeds capacity"};
const core::Error errIdentity{"invalid sync identity or revision"};
const core::Error errAccountCapacity{"sync account capacity reached"};
const core::Error errStorageCapacity{"sync storage capacity reached"};
const std::string kIncomplete = "sync write incomplete";
const std::string kUncertain = "sync outcome uncertain; fetch current revision";

// .lock, 1024 records and one pending file.
constexpr std::size_t kMaxEntries = kMaxRecords + 2;
// The document bytes and digest input for a deleted record, both when writing and when loading.
constexpr std::string_view kNull = "null";
constexpr std::string_view kRecordSuffix = ".json";

// The snapshot copies the shared pointers, so it shares the document and canonical text with the
// row.
Snapshot snapshotOf(const stored& row) {
  return Snapshot{row.revision, row.updated, row.document, row.canonical};
}

// A document ready to write: its parsed form, canonical bytes and their digest.
struct prepared {
  // Left empty for a delete, so the written row has no document.
  std::shared_ptr<const Document> document;
  std::shared_ptr<const std::string> canonical;
  std::string data;  // the canonical bytes, or "null" for a delete
  std::string digest;
};

}  // namespace

// target is reset first, so nothing from a previous row survives. A member that is absent keeps
// its default, which load's checks then refuse. An unknown member fails, named by readObject.
core::Result<void> decode(std::string_view data, stored& target) {
  target = stored{};
  // The record's own object around a document.
  auto root = parseValue(data, kDocumentDepth + 1);
  if (!root) return root.error();
  return readObject(*root, [&target](std::string_view key, Value& x) -> core::Result<void> {
    if (key == "revision") return readField(x, target.revision);
    if (key == "updated") return readField(x, target.updated);
    if (key == "account") return readField(x, target.account);
    if (key == "request") return readField(x, target.request);
    if (key == "parent") return readField(x, target.parent);
    if (key == "digest") return readField(x, target.digest);
    if (key == "document") {
      // A null document marks a deleted record; target.document stays empty.
      if (x.IsNull()) return core::Ok();
      auto d = std::make_shared<Document>();
      if (auto r = readField(x, *d); !r) return r;
      target.document = std::move(d);
      return core::Ok();
    }
    return core::ErrJsonUnknownMember;
  });
}

// The document goes in raw, so the canonical bytes land in the file unchanged; 512 bytes of
// initial capacity leaves room for the surrounding fields.
std::string encodeRecord(const stored& row, std::string_view document) {
  core::JsonWriter w(document.size() + 512);
  w.BeginObject().Field("revision", row.revision).Field("updated", row.updated);
  w.Key("document").Raw(document);
  w.Field("account", row.account)
      .Field("request", row.request)
      .Field("parent", row.parent)
      .Field("digest", row.digest)
      .EndObject();
  return w.TakeText();
}

// rows and sizes are both keyed by account, and total is the sum of sizes. write and Close change
// them only while holding mu.
struct Store::state {
  state(core::Workers& w, core::Clock c, core::DiskFault f)
      : workers(w), clock(std::move(c)), fault(std::move(f)) {}

  core::Result<void> open(const std::string& directory);
  core::Result<void> load(const core::DirEntry& entry);
  core::Result<void> closeHandles();
  // A store built without a directory never opens root, so it stays disabled for good.
  bool enabled() const { return root.valid() && !closed; }
  Task<core::Result<Snapshot>> write(core::Scope scope, std::string account, std::string expected,
                                     std::string request, prepared p);

  core::Workers& workers;
  core::Clock clock;
  core::DiskFault fault;
  core::FileHandle root;
  core::FileHandle lock;
  core::AsyncMutex mu;
  std::unordered_map<std::string, stored> rows;
  std::unordered_map<std::string, std::size_t> sizes;
  std::size_t total = 0;
  bool closed = false;
  // Each Register call adds a routes object here, and it lives as long as the store.
  std::vector<std::unique_ptr<routes>> registrations;
};

Store::Store(std::unique_ptr<state> s) : s_(std::move(s)) {}

Store::~Store() = default;

core::Result<std::unique_ptr<Store>> Store::New(Config config, core::Workers& workers,
                                                core::Clock clock, core::DiskFault fault) {
  std::unique_ptr<Store> s(
      new Store(std::make_unique<state>(workers, std::move(clock), std::move(fault))));
  // An empty directory is not an error; it yields a disabled store.
  if (config.Directory.empty()) return s;
  if (auto r = s->s_->open(config.Directory); !r) {
    // Handles opened before the failure are closed; if closing also fails, both errors are
    // returned together.
    if (auto c = s->s_->closeHandles(); !c) return core::JoinErrors({r.error(), c.error()});
    return r.error();
  }
  return s;
}

core::Result<void> Store::state::open(const std::string& directory) {
  if (auto r = core::MakePrivateDirectories(directory); !r) return r;
  struct stat st {};
  // Any group or other permission bit refuses the directory. For example mode 0750 leaves 0050
  // after the mask and gives errPrivate.
  if (::stat(directory.c_str(), &st) != 0 || (st.st_mode & 0077) != 0) return errPrivate;
  auto dir = core::OpenDirectory(directory);
  if (!dir) return dir.error();
  root = std::move(*dir);

  // The lock handle is held in `lock` until closeHandles releases it.
  auto locked = core::LockFile(root.get(), ".lock");
  if (!locked) return core::Error::Wrap(errLocked.Message(), locked.error());
  lock = std::move(*locked);

  // The scan refuses more than kMaxEntries entries, and stems of pending files must match
  // accountPattern. Entries are handed to load, which fills rows as it goes.
  return core::ScanDirectory(
      root.get(),
      {
          .MaxEntries = kMaxEntries,
          .Inventory = errInventory,
          .PendingStem = [](std::string_view stem) { return accountPattern.Match(stem); },
          .Visit = [this](const core::DirEntry& e) { return load(e); },
      });
}

core::Result<void> Store::state::load(const core::DirEntry& entry) {
  // The lock entry must be a regular file; it carries no record.
  if (entry.name == ".lock") return entry.regular ? core::Ok() : errLockEntry;
  const std::string_view name = entry.name;
  // The min keeps a short name from underflowing. For example "ab" gives an empty stem, and
  // ends_with then refuses it.
  const std::string_view stem =
      name.substr(0, name.size() - std::min(name.size(), kRecordSuffix.size()));
  if (!name.ends_with(kRecordSuffix) || !accountPattern.Match(stem) || !entry.regular) {
    return errEntry;
  }

  // One byte past the limit is requested, so a head longer than kMaxFileBytes means the file is
  // over the limit.
  auto data = core::ReadStart(root.get(), entry.name, kMaxFileBytes + 1);
  if (!data || !data->size || data->head.size() > kMaxFileBytes) return errFileSize;
  const std::size_t length = data->head.size();
  stored row;
  // A record must name the account of its own file. The parent is "0" for an account's first
  // write, and a valid digest is 64 hex characters.
  if (!decode(data->head, row) || row.account != stem || !revisionPattern.Match(row.revision) ||
      !requestPattern.Match(row.request) || row.updated <= 0 ||
      (row.parent != "0" && !revisionPattern.Match(row.parent)) || row.digest.size() != 64) {
    return errRecord;
  }
  // The canonical text is rebuilt from the parsed document rather than taken from the file, and
  // the stored digest must match it. A record without a document hashes "null".
  std::string canonical(kNull);
  if (row.document) {
    auto c = CanonicalDocument(*row.document);
    if (!c) return c.error();
    canonical = std::move(*c);
    row.canonical = std::make_shared<const std::string>(canonical);
  }
  if (core::Sha256Hex(canonical) != row.digest) return errDigest;

  const std::string account(stem);
  rows[account] = std::move(row);
  sizes[account] = length;
  total += length;
  // The limits are checked after the row is added, so the entry that crosses them fails startup,
  // and New then closes the handles.
  if (total > kMaxTotalBytes || rows.size() > kMaxRecords) return errStartCapacity;
  return core::Ok();
}

core::Result<void> Store::state::closeHandles() {
  std::vector<core::Error> errors;
  // Both handles are closed even when the first close fails, and their errors are joined.
  if (auto r = lock.Close(); !r) errors.push_back(r.error());
  if (auto r = root.Close(); !r) errors.push_back(r.error());
  if (!errors.empty()) return core::JoinErrors(errors);
  return core::Ok();
}

bool Store::Enabled() const {
  return s_->enabled();
}

// An unknown account reads as an empty Snapshot.
Snapshot Store::Read(std::string_view account) const {
  const auto it = s_->rows.find(std::string(account));
  if (it == s_->rows.end()) return Snapshot{};
  return snapshotOf(it->second);
}

Task<core::Result<Snapshot>> Store::Save(core::Scope scope, std::string account,
                                         std::string expected, std::string request,
                                         Document document) {
  // The job owns the moved document and runs on the worker pool. The stored Document is the one
  // ParseCanonical builds from the canonical bytes, not the caller's.
  auto job = [document = std::move(document)]() -> core::Result<prepared> {
    auto canonical = CanonicalDocument(document);
    if (!canonical) return canonical.error();
    auto parsed = ParseCanonical(*canonical, document);
    if (!parsed) return parsed.error();
    prepared p;
    p.digest = core::Sha256Hex(*canonical);
    p.document = std::make_shared<const Document>(std::move(*parsed));
    // The shared string is a copy of the canonical bytes, made before they are moved into data;
    // the snapshot and the file therefore hold the same bytes.
    p.canonical = std::make_shared<const std::string>(*canonical);
    p.data = std::move(*canonical);
    return p;
  };
  auto p = co_await s_->workers.Run(std::move(job));
  if (!p) co_return p.error();
  co_return co_await s_->write(std::move(scope), std::move(account), std::move(expected),
                               std::move(request), std::move(*p));
}

Task<core::Result<Snapshot>> Store::Delete(core::Scope scope, std::string account,
                                           std::string expected, std::string request) {
  prepared p;
  p.data = kNull;
  // The digest is taken over "null", the same value load computes for a record without a document.
  p.digest = core::Sha256Hex(kNull);
  co_return co_await s_->write(std::move(scope), std::move(account), std::move(expected),
                               std::move(request), std::move(p));
}

Task<core::Result<Snapshot>> Store::state::write(core::Scope scope, std::string account,
                                                 std::string expected, std::string request,
                                                 prepared p) {
  // mu serializes writes with each other and with Close; a failed lock returns its error without
  // touching anything.
  auto guard = co_await mu.Lock(scope);
  if (!guard) co_return guard.error();
  // This is checked after the lock, so a write queued behind Close sees closed and gets
  // ErrDisabled.
  if (!enabled()) co_return ErrDisabled;
  if (!accountPattern.Match(account) || !requestPattern.Match(request) ||
      (expected != "0" && !revisionPattern.Match(expected))) {
    co_return errIdentity;
  }
  const auto current = rows.find(account);
  const bool exists = current != rows.end();
  // A request ID equal to the current record's marks a retry. A retry with the same parent and
  // digest is answered with the current snapshot. The same ID with a different parent or body is a
  // conflict.
  if (exists && current->second.request == request) {
    // A repeat of the write that made the current record: answer it again, write nothing.
    if (current->second.parent == expected && current->second.digest == p.digest) {
      co_return snapshotOf(current->second);
    }
    co_return ErrConflict;
  }
  // expected must be the current revision, or "0" when the account has no row.
  if (expected != (exists ? current->second.revision : "0")) co_return ErrConflict;
  // Only a new account counts against the record limit; replacing an existing row is always
  // allowed here.
  if (!exists && rows.size() >= kMaxRecords) co_return errAccountCapacity;

  // Each write gets a fresh random revision, and the revision it replaced becomes the parent.
  stored row{
      .revision = core::randomHex(),
      .updated = clock.NowMillis(),
      .document = std::move(p.document),
      .account = account,
      .request = std::move(request),
      .parent = std::move(expected),
      .digest = std::move(p.digest),
      .canonical = std::move(p.canonical),
  };
  std::string record = encodeRecord(row, p.data);
  const std::size_t size = record.size();
  const std::size_t old = exists ? sizes[account] : 0;
  // The old size is released before the new one is added. For example total 900, old 100 and size
  // 250 give 1050, which is compared with kMaxTotalBytes.
  if (total - old + size > kMaxTotalBytes) co_return errStorageCapacity;

  // The job captures account and record by reference; both live in this frame, which stays
  // suspended until Run completes.
  auto replace = [dir = root.get(), &account, &record, this] {
    return core::ReplaceFile(dir,
                             {.pending = account + ".pending",
                              .final = account + std::string(kRecordSuffix),
                              .incomplete = kIncomplete},
                             record, fault);
  };
  auto replaced = co_await workers.Run(std::move(replace));
  // A failed replacement leaves rows, sizes and total untouched.
  if (!replaced) co_return replaced.error();

  // Memory is updated only after the file has been replaced.
  total = total - old + size;
  sizes[account] = size;
  // The snapshot is taken before the row is moved into rows.
  Snapshot out = snapshotOf(row);
  rows[account] = std::move(row);

  // From here the new record is current on disk and in memory, even if this fails.
  auto flush = [dir = root.get(), this] { return core::FlushDirectory(dir, fault); };
  auto flushed = co_await workers.Run(std::move(flush));
  // A flush failure is wrapped with kUncertain; the caller sees an error even though the new
  // record is already current.
  if (!flushed) co_return core::Error::Wrap(kUncertain, flushed.error());
  co_return out;
}

Task<core::Result<void>> Store::Close(const core::Scope& scope) {
  auto guard = co_await s_->mu.Lock(scope);
  if (!guard) co_return guard.error();
  // A second Close finds closed set and returns without touching the handles.
  if (s_->closed) co_return core::Ok();
  s_->closed = true;
  co_return s_->closeHandles();
}

void Store::Register(net::Router& mux, net::Authorize authorize) {
  // Each registration gets its own routes object, sharing this store and its worker pool.
  s_->registrations.push_back(std::make_unique<routes>(*this, s_->workers, std::move(authorize)));
  s_->registrations.back()->Register(mux);
}

}  // namespace murlow::devicesync
