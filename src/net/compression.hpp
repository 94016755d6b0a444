// Content codings of HTTP answers: which coding a client accepts (Accept-Encoding), gzip and
// brotli encoders, and the answer helper a route opts into for large bodies.
//
// Only answers are ever compressed; requests with a content coding are refused by the server.
// A route may opt in only when its body never holds a secret beside text an attacker chose
// (a compressed length would leak the secret byte by byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/workers.hpp"
#include "net/http.hpp"

namespace murlow::net {

enum class Coding { kIdentity, kGzip, kBrotli };

// The Content-Encoding token; "" for identity.
std::string_view CodingName(Coding coding);

// Which codings an answer is available in.
struct Offered {
  bool gzip = true;
  bool brotli = true;
};

// The coding of the answer to a request whose Accept-Encoding is `accept` (every value joined
// with ", "): the offered coding of the highest weight, brotli before gzip before identity on a
// tie. No header or an empty one means identity; q=0 refuses a coding, "*" names every coding
// not listed, unknown codings and malformed entries are ignored. When nothing acceptable is
// offered the answer is identity anyway: a readable answer beats a 406.
Coding Negotiate(std::string_view accept, Offered offered = {});
// The same for a request's headers (every Accept-Encoding line).
Coding Negotiate(const Request& r, Offered offered = {});

// zlib's levels 1 to 9; brotli's qualities 0 to 11 and window bits 10 to 24.
std::string GzipEncode(std::string_view data, int level);
std::string BrotliEncode(std::string_view data, int quality, int window_bits);

struct CompressOptions {
  // Bodies below this are sent as they are: the coding's frame would eat the gain.
  std::size_t min_bytes = 0;
  int gzip_level = 0;
  int brotli_quality = 0;
  int brotli_window_bits = 0;
  // Where bodies are compressed; the event loop when null.
  core::Workers* workers = nullptr;
};

// Large JSON answers: measured on a catalog of 8 sets of 2048 emotes (5.7 MB): brotli 1 takes
// it to 0.125 of its size in 13 ms, gzip 1 to 0.128 in 24 ms; brotli 5 and gzip 6 save a
// further 2 and 1 points for 12 and 3 times the time. Bodies are compressed per request, so
// the fastest level of each wins; parts compressed ahead (SplicedBody) keep their own level.
inline constexpr CompressOptions kLargeJSON{
    .min_bytes = 1024, .gzip_level = 1, .brotli_quality = 1, .brotli_window_bits = 20};

// Text that many answers repeat, compressed once ahead: raw deflate that ends on a byte
// boundary without a final block (a full flush), with the CRC-32 of the text, so an answer
// joins it into its gzip stream as it is, the way parallel gzip tools join their pieces.
struct Deflated {
  std::string text;
  std::string packed;
  std::uint32_t crc = 0;
};
Deflated DeflateAhead(std::string text, int level);

// An answer's body: text with pieces compressed ahead to go at given places in it.
struct SplicedBody {
  struct piece {
    std::size_t at;  // the piece goes before text[at]
    std::shared_ptr<const Deflated> deflated;
  };
  std::string text;
  std::vector<piece> pieces;  // in order of `at`

  std::size_t Size() const;
  std::string Plain() const;
  // One gzip stream of the whole body: the pieces as they are, the text between them
  // compressed now at `level`. Empty when zlib fails.
  std::string Gzip(int level) const;
};

// Status `status` with `body`, compressed in the coding the request accepts when the body is
// at least `options.min_bytes` long. Always sets Vary: Accept-Encoding; Content-Type and the
// other headers are the caller's. Does not finish the response.
Task<void> WriteCompressed(ResponseWriter& w, const Request& r, int status, std::string body,
                           const CompressOptions& options);
// The same for a body of pieces compressed ahead. Joining them costs a copy where compressing
// them costs milliseconds, so gzip goes first; another coding only when gzip is not accepted.
Task<void> WriteCompressed(ResponseWriter& w, const Request& r, int status, SplicedBody body,
                           const CompressOptions& options);

}  // namespace murlow::net
