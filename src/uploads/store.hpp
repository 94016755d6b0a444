// Store: the images signed-in users upload, re-encoded, kept on disk until they expire, and
// served to anyone holding their URL.
//
// Browsers, the worker pool and the disk meet here. Every upload is checked by its header,
// decoded and encoded again on the workers, so only freshly encoded pixels are ever written;
// quotas bound each account and the whole store. One file per image holds a fixed 1024-byte
// JSON header and the image, written through an exclusive pending file that is flushed and
// then renamed. One AsyncMutex is held across an upload's decoding, encoding and disk work (so
// uploads run one at a time), across a removal, and across the lookup and opening of a served
// file; the image bytes are sent after it is released. Listing reads the map at once. Expiry
// is lazy: expired images are hidden at once and pruned at the next upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async_mutex.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "core/token_pool.hpp"
#include "core/workers.hpp"
#include "net/http.hpp"
#include "net/router.hpp"
#include "uploads/disk.hpp"

namespace murlow::uploads {

// Zero fields take the defaults; then all must lie in range, else New fails.
struct Config {
  std::string Directory{};        // empty: uploads off
  std::int64_t MaxBytes = 0;      // largest upload and largest stored image: 5 MiB; 1 to 10 MiB
  std::int64_t MaxPixels = 0;     // largest width x height: 16,000,000; 1 to 16,000,000
  std::int64_t TotalBytes = 0;    // all images: 256 MiB; AccountBytes to 10 GiB
  std::int64_t AccountBytes = 0;  // one account's images: 32 MiB; at least MaxBytes
  std::chrono::milliseconds Retention{0};  // upload to expiry: 7 days; 1 hour to 30 days
};

// What clients see of an image.
struct Item {
  std::string id;            // 32 lower-case hexadecimal digits, chosen by the client
  std::string url;           // "/uploads/" + id
  std::string type;          // "image/png" or "image/jpeg"
  std::int64_t bytes = 0;    // of the stored, re-encoded image
  std::int64_t expires = 0;  // Unix milliseconds
};

// What the store keeps: the item, its account and the SHA-256 of the bytes as uploaded.
struct stored {
  Item item;
  std::string owner;
  std::string digest;
};

inline const core::Error ErrInvalidLimits{"invalid upload storage limits"};
inline const core::Error ErrInventory{"upload directory exceeds inventory limit or cannot be read"};
inline const core::Error ErrUnexpectedFiles{"upload directory contains unexpected files"};
inline const core::Error ErrInvalidMetadata{"invalid upload metadata"};
inline const core::Error ErrInvalidStored{"invalid stored image"};
inline const core::Error ErrNotConfigured{"uploads are not configured"};
inline const core::Error ErrInvalidUpload{"invalid upload or size"};
inline const core::Error ErrIdentityConflict{"upload identity conflict"};
inline const core::Error ErrUnsupportedType{"only PNG and JPEG images are supported"};
inline const core::Error ErrQuota{
    "upload storage quota reached; delete an image or wait for expiry"};
inline const core::Error ErrMetadataBound{"upload metadata exceeds bound"};
inline const core::Error ErrUnavailable{"upload unavailable for this account"};

inline constexpr std::size_t kHeaderBytes = 1024;
inline constexpr std::size_t kMaxImages = 1024;
inline constexpr std::size_t kMaxAccountImages = 64;
inline constexpr std::size_t kMaxDirectoryEntries = 2048;
inline constexpr std::size_t kUploadSlots = 2;

using Authorize = net::Authorize;

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Store {
 public:
  // Applies the defaults and range checks; with an empty Directory the store is off and never
  // touches the disk. Otherwise creates the directory (0700), opens it, verifies every entry
  // (leftover pending files are deleted) and prunes what has expired. Blocks on the file
  // system: call it before the loop serves requests. `now` defaults to the wall clock.
  static core::Result<std::unique_ptr<Store>> New(const Config& config, core::Workers& workers,
                                                  Clock now = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The effective limits.
  const Config& Limits() const { return cfg_; }
  // A directory is open.
  bool Enabled() const { return root_.valid(); }

  // Checks, re-encodes and stores one image as `id` of `owner`. `scope` bounds the wait for
  // the lock and is checked before and after the codec work; once the disk work starts it
  // runs to its end. A repeat of the same bytes answers the stored item.
  Task<core::Result<Item>> Put(core::Scope scope, std::string owner, std::string id,
                               std::string mime, std::string data);
  // The owner's images that have not expired, soonest expiry first.
  std::vector<Item> List(std::string_view owner) const;
  // Removes one image of `owner`, expired or not.
  Task<core::Result<void>> Delete(core::Scope scope, std::string owner, std::string id);
  // Answers GET and HEAD /uploads/{id}: the image with byte ranges and preconditions, or 404.
  Task<void> Serve(net::ResponseWriter& w, net::Request& r, std::string id);

  // The five routes. `authorize` may be empty (no account service): then every route with an
  // account check answers 503. The store must outlive the router.
  void Register(net::Router& mux, Authorize authorize);

  // Waits for disk work in progress, then closes the directory handle; the store is off from
  // then on. A second call does nothing.
  Task<core::Result<void>> Close(core::Scope scope);

 private:
  Store(const Config& config, core::Workers& workers, Clock now);
  core::Result<void> open();
  core::Result<void> load(const core::DirEntry& entry);
  std::int64_t nowMillis() const;
  // Removes every record whose expiry has come, file first.
  Task<core::Result<void>> prune();
  core::Result<void> pruneNow();
  std::vector<std::string> expired() const;

  Task<void> handleConfig(net::ResponseWriter& w, net::Request& r);
  Task<void> handleList(net::ResponseWriter& w, net::Request& r);
  Task<void> handlePost(net::ResponseWriter& w, net::Request& r);
  Task<void> handleDelete(net::ResponseWriter& w, net::Request& r);
  // The account check of the routes that have one; nothing when it has answered.
  Task<std::optional<std::string>> account(net::ResponseWriter& w, net::Request& r, bool write);

  Config cfg_;
  core::FileHandle root_;
  core::AsyncMutex mu_;
  std::unordered_map<std::string, stored> rows_;
  Clock now_;
  core::TokenPool slots_{kUploadSlots};
  core::Workers& workers_;
  Authorize authorize_;
};

// The effective configuration: defaults applied, then the ranges checked.
core::Result<Config> withDefaults(Config config);

}  // namespace murlow::uploads
