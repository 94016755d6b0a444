// Store: one sync document per signed-in account, in a dedicated private directory, one file
// per account, served from memory.
//
// Every write names the revision it replaces (so two browsers cannot silently overwrite each
// other) and carries a request ID (so a browser that lost an answer can repeat the write).
// Files go through an exclusive pending file that is flushed and renamed into place, and the
// whole directory is verified when the store opens. Reads answer from memory at once; writes
// and Close queue on one lock that a write holds across its disk work, which runs on the
// worker pool so the event loop never waits on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/scope.hpp"
#include "core/workers.hpp"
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

class Store {
 public:
  // Opens and verifies the directory; with an empty Directory the store is off and never
  // touches the disk. Blocks on the file system: call it before the loop serves requests,
  // or inside a Workers job. `fault` lets tests fail a disk step of later writes.
  static core::Result<std::unique_ptr<Store>> New(Config config, core::Workers& workers,
                                                  core::Clock clock = {},
                                                  core::DiskFault fault = {});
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
  // Waits (within `scope`) for a write in progress, then releases the directory lock and
  // handle. A second call does nothing. Read keeps answering from memory afterwards.
  Task<core::Result<void>> Close(const core::Scope& scope);

  // GET /api/sync/config, and GET, PUT and DELETE /api/sync with ETag and If-Match. Without
  // `authorize` (no account service) the document routes answer 400. The store must outlive
  // the router.
  void Register(net::Router& mux, net::Authorize authorize);

 private:
  struct state;
  explicit Store(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace murlow::devicesync
