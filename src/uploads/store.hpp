// Store: the images signed-in users upload, re-encoded, kept on disk until they expire, and
// served to anyone holding their URL.
//
// Browsers, the worker pool and the disk meet here. Every upload is checked by its header,
// decoded and encoded again on the workers, so only freshly encoded pixels are ever written;
// quotas bound each account and the whole store. One file per image holds a fixed 1024-byte
// JSON header and the image, written through an exclusive pending file that is flushed and
// then renamed. One lock is held across an upload's decoding, encoding and disk work (so
// uploads run one at a time), across a removal, and across the lookup and opening of a served
// file; the image bytes are sent after it is released. Listing reads the map at once. Expiry
// is lazy: expired images are hidden at once and pruned at the next upload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/scope.hpp"
#include "core/workers.hpp"
#include "net/http.hpp"
#include "net/router.hpp"

namespace murlow::uploads {

// All limits must lie in range, else New fails.
struct Config {
  std::string Directory{};                 // empty: uploads off
  std::int64_t MaxBytes = 0;               // largest upload and largest stored image: 1 to 10 MiB
  std::int64_t MaxPixels = 0;              // largest width x height: 1 to 16,000,000
  std::int64_t TotalBytes = 0;             // all images: AccountBytes to 10 GiB
  std::int64_t AccountBytes = 0;           // one account's images: at least MaxBytes
  std::chrono::milliseconds Retention{0};  // upload to expiry: 1 hour to 30 days
};

// What clients see of an image.
struct Item {
  std::string id;            // 32 lower-case hexadecimal digits, chosen by the client
  std::string url;           // "/uploads/" + id
  std::string type;          // "image/png" or "image/jpeg"
  std::int64_t bytes = 0;    // of the stored, re-encoded image
  std::int64_t expires = 0;  // Unix milliseconds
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

class Store {
 public:
  // Checks the limits; with an empty Directory the store is off and never touches the disk.
  // Otherwise creates the directory (0700), opens it, verifies every entry (leftover pending
  // files are deleted) and prunes what has expired. Blocks on the file system: call it before
  // the loop serves requests. `fault` lets tests fail a disk step of later writes.
  static core::Result<std::unique_ptr<Store>> New(Config config, core::Workers& workers,
                                                  core::Clock clock = {},
                                                  core::DiskFault fault = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const Config& Limits() const;
  // A directory is open.
  bool Enabled() const;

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
  void Register(net::Router& mux, net::Authorize authorize);

  // Waits (within `scope`) for disk work in progress, then closes the directory handle; the
  // store is off from then on. A second call does nothing.
  Task<core::Result<void>> Close(const core::Scope& scope);

 private:
  struct state;
  explicit Store(std::unique_ptr<state> s);
  std::unique_ptr<state> s_;
};

}  // namespace murlow::uploads
