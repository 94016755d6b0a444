#include "devicesync/store.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/crypto.hpp"
#include "core/json_writer.hpp"
#include "core/random.hpp"
#include "devicesync/record.hpp"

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

// .lock, 1024 records and one pending file.
constexpr std::size_t kMaxEntries = kMaxRecords + 2;
constexpr std::string_view kNull = "null";

bool cutSuffix(std::string_view name, std::string_view suffix, std::string_view& stem) {
  if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  stem = name.substr(0, name.size() - suffix.size());
  return true;
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Snapshot snapshotOf(const stored& row) {
  return Snapshot{row.revision, row.updated, row.document, row.canonical};
}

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

}  // namespace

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
      if (x.IsNull()) return core::Ok();
      auto d = std::make_shared<Document>();
      if (auto r = readField(x, *d); !r) return r;
      target.document = std::move(d);
      return core::Ok();
    }
    return core::ErrJsonUnknownMember;
  });
}

Store::Store(core::Workers& workers, DiskFault fault)
    : workers_(workers), fault_(std::move(fault)) {}

Store::~Store() = default;

core::Result<std::unique_ptr<Store>> Store::New(const Config& config, core::Workers& workers,
                                                DiskFault fault) {
  std::unique_ptr<Store> s(new Store(workers, std::move(fault)));
  if (config.Directory.empty()) return s;
  if (auto r = s->open(config.Directory); !r) {
    if (auto c = s->closeHandles(); !c) return core::JoinErrors({r.error(), c.error()});
    return r.error();
  }
  return s;
}

core::Result<void> Store::open(const std::string& directory) {
  if (auto r = core::MakePrivateDirectories(directory); !r) return r;
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || (st.st_mode & 0077) != 0) return errPrivate;
  auto root = core::OpenDirectory(directory);
  if (!root) return root.error();
  root_ = std::move(*root);

  auto lock = lockDirectory(root_.get());
  if (!lock) return core::Error::Wrap(errLocked.Message(), lock.error());
  lock_ = std::move(*lock);

  auto entries = core::ListDirectory(root_.get(), kMaxEntries + 1);
  if (!entries) return core::Error::Wrap(errInventory.Message(), entries.error());
  if (entries->size() > kMaxEntries) return errInventory;
  for (const core::DirEntry& e : *entries) {
    if (auto r = load(e); !r) return r;
  }
  return core::Ok();
}

core::Result<void> Store::load(const core::DirEntry& entry) {
  if (entry.name == ".lock") return entry.regular ? core::Ok() : errLockEntry;
  std::string_view stem;
  if (cutSuffix(entry.name, ".pending", stem) && accountPattern.Match(stem) && entry.regular) {
    // What an interrupted write left behind; the record it would have replaced still stands.
    return removeFile(root_.get(), entry.name);
  }
  if (!cutSuffix(entry.name, ".json", stem) || !accountPattern.Match(stem) || !entry.regular) {
    return errEntry;
  }

  auto data = readFile(root_.get(), entry.name, kMaxFileBytes + 1);
  if (!data || data->size() > kMaxFileBytes) return errFileSize;
  stored row;
  if (!decode(*data, row) || row.account != stem || !revisionPattern.Match(row.revision) ||
      !requestPattern.Match(row.request) || row.updated <= 0 ||
      (row.parent != "0" && !revisionPattern.Match(row.parent)) || row.digest.size() != 64) {
    return errRecord;
  }
  std::string canonical(kNull);
  if (row.document) {
    auto c = CanonicalDocument(*row.document);
    if (!c) return c.error();
    canonical = std::move(*c);
    row.canonical = std::make_shared<const std::string>(canonical);
  }
  if (core::Sha256Hex(canonical) != row.digest) return errDigest;

  const std::string account(stem);
  rows_[account] = std::move(row);
  sizes_[account] = data->size();
  total_ += data->size();
  if (total_ > kMaxTotalBytes || rows_.size() > kMaxRecords) return errStartCapacity;
  return core::Ok();
}

core::Result<void> Store::closeHandles() {
  std::vector<core::Error> errors;
  if (auto r = lock_.Close(); !r) errors.push_back(r.error());
  if (auto r = root_.Close(); !r) errors.push_back(r.error());
  if (!errors.empty()) return core::JoinErrors(errors);
  return core::Ok();
}

bool Store::Enabled() const {
  return root_.valid() && !closed_;
}

Snapshot Store::Read(std::string_view account) const {
  const auto it = rows_.find(std::string(account));
  if (it == rows_.end()) return Snapshot{};
  return snapshotOf(it->second);
}

Task<core::Result<Snapshot>> Store::Save(core::Scope scope, std::string account,
                                         std::string expected, std::string request,
                                         Document document) {
  auto job = [document = std::move(document)]() -> core::Result<prepared> {
    auto canonical = CanonicalDocument(document);
    if (!canonical) return canonical.error();
    auto parsed = ParseCanonical(*canonical, document);
    if (!parsed) return parsed.error();
    prepared p;
    p.digest = core::Sha256Hex(*canonical);
    p.document = std::make_shared<const Document>(std::move(*parsed));
    p.canonical = std::make_shared<const std::string>(*canonical);
    p.data = std::move(*canonical);
    return p;
  };
  auto p = co_await workers_.Run(std::move(job));
  if (!p) co_return p.error();
  co_return co_await write(std::move(scope), std::move(account), std::move(expected),
                           std::move(request), std::move(*p));
}

Task<core::Result<Snapshot>> Store::Delete(core::Scope scope, std::string account,
                                           std::string expected, std::string request) {
  prepared p;
  p.data = kNull;
  p.digest = core::Sha256Hex(kNull);
  co_return co_await write(std::move(scope), std::move(account), std::move(expected),
                           std::move(request), std::move(p));
}

Task<core::Result<Snapshot>> Store::write(core::Scope scope, std::string account,
                                          std::string expected, std::string request, prepared p) {
  auto guard = co_await mu_.Lock(scope);
  if (!guard) co_return guard.error();
  if (!Enabled()) co_return ErrDisabled;
  if (!accountPattern.Match(account) || !requestPattern.Match(request) ||
      (expected != "0" && !revisionPattern.Match(expected))) {
    co_return errIdentity;
  }
  const auto current = rows_.find(account);
  const bool exists = current != rows_.end();
  if (exists && current->second.request == request) {
    // A repeat of the write that made the current record: answer it again, write nothing.
    if (current->second.parent == expected && current->second.digest == p.digest) {
      co_return snapshotOf(current->second);
    }
    co_return ErrConflict;
  }
  if (expected != (exists ? current->second.revision : "0")) co_return ErrConflict;
  if (!exists && rows_.size() >= kMaxRecords) co_return errAccountCapacity;

  stored row{
      .revision = core::randomHex(),
      .updated = nowMillis(),
      .document = std::move(p.document),
      .account = account,
      .request = std::move(request),
      .parent = std::move(expected),
      .digest = std::move(p.digest),
      .canonical = std::move(p.canonical),
  };
  std::string record = encodeRecord(row, p.data);
  const std::size_t size = record.size();
  const std::size_t old = exists ? sizes_[account] : 0;
  if (total_ - old + size > kMaxTotalBytes) co_return errStorageCapacity;

  auto replace = [dir = root_.get(), stem = account, record = std::move(record),
                  fault = &fault_]() { return replaceFile(dir, stem, record, *fault); };
  auto replaced = co_await workers_.Run(std::move(replace));
  if (!replaced) co_return replaced.error();

  total_ = total_ - old + size;
  sizes_[account] = size;
  Snapshot out = snapshotOf(row);
  rows_[account] = std::move(row);

  // From here the new record is current on disk and in memory, even if this fails.
  auto flush = [dir = root_.get(), fault = &fault_]() { return flushDirectory(dir, *fault); };
  auto flushed = co_await workers_.Run(std::move(flush));
  if (!flushed) co_return flushed.error();
  co_return out;
}

Task<core::Result<void>> Store::Close() {
  core::Scope scope(co_await asio::this_coro::executor);
  auto guard = co_await mu_.Lock(scope);
  if (closed_) co_return core::Ok();
  closed_ = true;
  co_return closeHandles();
}

}  // namespace murlow::devicesync
