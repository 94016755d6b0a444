// Store: one sync document per signed-in account, in a dedicated private directory, one file
// per account, served from memory.
//
// Every write names the revision it replaces (so two browsers cannot silently overwrite each
// other) and carries a request ID (so a browser that lost an answer can repeat the write).
// Files go through an exclusive pending file that is flushed and renamed into place, and the
// whole directory is verified when the store opens. Reads answer from memory at once; writes
// and Close queue on one AsyncMutex that a write holds across its disk work, which runs on
// the worker pool so the event loop never waits on the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/workers.hpp"
#include "devicesync/disk.hpp"
#include "devicesync/document.hpp"
#include "net/router.hpp"

namespace murlow::devicesync {

struct Config {
  std::string Directory;  // empty: device sync is off
};

// What readers and writers of the store exchange.
struct Snapshot {
  std::string revision = "0";                // "0" for an account that never wrote
  std::int64_t updated = 0;                  // Unix milliseconds of the write
  std::shared_ptr<const Document> document;  // null when none or deleted
  // The document's canonical encoding beside it, so that replies never encode it again.
  std::shared_ptr<const std::string> canonical;
};

inline const core::Error ErrConflict{"sync revision changed; fetch and review before retrying"};
inline const core::Error ErrDisabled{"device sync is not configured"};

// One account's record file.
struct stored {
  std::string revision;
  std::int64_t updated = 0;
  std::shared_ptr<const Document> document;  // null after a delete
  std::string account;
  std::string request;
  std::string parent;
  std::string digest;
  std::shared_ptr<const std::string> canonical;  // not in the file: the document's bytes
};

// Strict decoding of a record file (the document is decoded, not yet checked).
core::Result<void> decode(std::string_view data, stored& target);

inline constexpr std::size_t kMaxRecords = 1024;
inline constexpr std::size_t kMaxTotalBytes = 67'108'864;
inline constexpr std::size_t kMaxFileBytes = kMaxDocumentBytes + 4096;

using Authorize = net::Authorize;

class Store {
 public:
  // Opens and verifies the directory; with an empty Directory the store is off and never
  // touches the disk. Blocks on the file system: call it before the loop serves requests,
  // or inside a Workers job. `fault` lets tests fail a disk step of later writes.
  static core::Result<std::unique_ptr<Store>> New(const Config& config, core::Workers& workers,
                                                  DiskFault fault = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A directory is open and the store is not closed.
  bool Enabled() const;
  // The account's snapshot from memory; revision "0", updated 0 and no document for an
  // account without a record. The document is shared and immutable, never copied.
  Snapshot Read(std::string_view account) const;
  // Canonicalises the document on the worker pool, then writes. `scope` bounds only the wait
  // for the store's lock; once the disk work starts it runs to its end.
  Task<core::Result<Snapshot>> Save(core::Scope scope, std::string account, std::string expected,
                                    std::string request, Document document);
  Task<core::Result<Snapshot>> Delete(core::Scope scope, std::string account, std::string expected,
                                      std::string request);
  // Waits for a write in progress, then releases the directory lock and handle. A second
  // call does nothing. Read keeps answering from memory afterwards.
  Task<core::Result<void>> Close();

  // GET /api/sync/config, and GET, PUT and DELETE /api/sync with ETag and If-Match. Without
  // `authorize` (no account service) the document routes answer 400. The store must outlive
  // the router.
  void Register(net::Router& mux, Authorize authorize);

 private:
  struct api;
  // A document ready to write: its parsed form, canonical bytes and their digest.
  struct prepared {
    std::shared_ptr<const Document> document;
    std::shared_ptr<const std::string> canonical;
    std::string data;  // the canonical bytes, or "null" for a delete
    std::string digest;
  };

  Store(core::Workers& workers, DiskFault fault);
  core::Result<void> open(const std::string& directory);
  core::Result<void> load(const core::DirEntry& entry);
  core::Result<void> closeHandles();
  Task<core::Result<Snapshot>> write(core::Scope scope, std::string account, std::string expected,
                                     std::string request, prepared p);
  static Task<void> serveConfig(std::shared_ptr<api> a, net::ResponseWriter& w);
  static Task<void> serveSync(std::shared_ptr<api> a, net::ResponseWriter& w, net::Request& r);
  static Task<void> change(std::shared_ptr<api> a, net::ResponseWriter& w, net::Request& r,
                           std::string account);

  core::Workers& workers_;
  DiskFault fault_;
  core::FileHandle root_;
  core::FileHandle lock_;
  core::AsyncMutex mu_;
  std::unordered_map<std::string, stored> rows_;
  std::unordered_map<std::string, std::size_t> sizes_;
  std::size_t total_ = 0;
  bool closed_ = false;
};

}  // namespace murlow::devicesync
