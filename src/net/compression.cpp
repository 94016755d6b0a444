/*
 * Chooses a response coding from Accept-Encoding weights and writes HTTP answers compressed with
 * gzip or brotli. Negotiate parses each list entry through entryWeight and qValue into weights in
 * thousandths, then picks a coding. WriteCompressed calls it, encodes either on the event loop or
 * on workers, and sets Content-Encoding only when encoding succeeded. Text that many answers share
 * is deflated once by DeflateAhead into raw, byte-aligned blocks with its CRC-32.
 * SplicedBody::Gzip compresses the text between such pieces with its own raw stream, copies the
 * pieces in unchanged, and combines the CRCs into one gzip trailer.
 */
#include "net/compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "net/token.hpp"

namespace murlow::net {

namespace {

// A weight in thousandths, as the q-value grammar allows: "0", "1", "0.5", "1.000".
std::optional<int> qValue(std::string_view s) {
  // Only a leading 0 or 1 can start a weight; anything else, including an empty value, is
  // malformed.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty()) return whole * 1000;
  // After the digit come '.' and at most three digits, so the rest may be four bytes long: ".125"
  // passes, ".1250" fails.
  if (s[0] != '.' || s.size() > 4) return std::nullopt;
  s.remove_prefix(1);
  int frac = 0;
  // Missing digits count as trailing zeros: "0.5" gives 5, 0, 0, so frac is 500 and the weight is
  // 500.
  for (std::size_t i = 0; i < 3; ++i) {
    int digit = 0;
    if (i < s.size()) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      digit = s[i] - '0';
    }
    frac = frac * 10 + digit;
  }
  // A weight above one, such as "1.5", is malformed; "1.000" gives 1000.
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

// The weight a list entry gives, or nothing for a malformed entry.
std::optional<int> entryWeight(std::string_view params) {
  // An entry without q weighs 1000; with several q parameters, the last one counts.
  int weight = 1000;
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view param = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    std::size_t eq = param.find('=');
    // A parameter without '=' makes the whole entry malformed, so Negotiate skips the entry.
    if (eq == std::string_view::npos) return std::nullopt;
    if (!EqualFold(TrimSpace(param.substr(0, eq)), "q")) continue;  // other parameters
    auto q = qValue(TrimSpace(param.substr(eq + 1)));
    if (!q) return std::nullopt;
    weight = *q;
  }
  return weight;
}

// Adds Vary: Accept-Encoding unless some Vary value, split on commas, already names it
// case-insensitively or holds "*", which covers it.
void addVary(Headers& h) {
  for (std::string_view value : h.Values("Vary")) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view token = TrimSpace(value.substr(0, comma));
      if (token == "*" || EqualFold(token, "Accept-Encoding")) return;
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  h.Add("Vary", "Accept-Encoding");
}

// Compresses `in` into the end of `out` with `flush`; false when zlib fails.
bool deflateInto(z_stream& s, std::string_view in, int flush, std::string& out) {
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each pass gives deflate room for the input still left plus an eighth of it plus 64 bytes, then
  // shrinks `out` to what was written: 800 bytes left makes room for 964. A full output buffer
  // means deflate may hold more, so the loop runs again.
  do {
    const std::size_t had = out.size();
    // Deflate grows a text by a few bytes a block at worst; the loop takes what is left.
    out.resize(had + s.avail_in + s.avail_in / 8 + 64);
    const std::size_t room = out.size() - had;
    s.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    s.avail_out = static_cast<uInt>(room);
    rc = deflate(&s, flush);
    out.resize(had + room - s.avail_out);
    // Z_BUF_ERROR only says there was nothing more to do.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
  } while (s.avail_out == 0);
  // Success needs every input byte taken and, for Z_FINISH, the stream ended; any other flush only
  // needs the input taken.
  return s.avail_in == 0 && (flush != Z_FINISH || rc == Z_STREAM_END);
}

// A raw deflate stream (no zlib or gzip wrapper) at `level`, ended by deflateEnd.
struct rawDeflate {
  // Window bits of -15 ask zlib for raw deflate with a 32 KiB window. When init fails, ok stays
  // false and the destructor skips deflateEnd, so callers check ok before using s.
  explicit rawDeflate(int level)
      : ok(deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {}
  ~rawDeflate() {
    if (ok) deflateEnd(&s);
  }
  rawDeflate(const rawDeflate&) = delete;
  rawDeflate& operator=(const rawDeflate&) = delete;

  z_stream s{};
  bool ok;
};

// Least significant byte first, as the gzip trailer needs: 0x01020304 becomes 04 03 02 01.
void putLE32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Any coding but brotli goes to gzip; callers only get here with a coding other than identity.
std::string encode(Coding coding, std::string_view body, const CompressOptions& o) {
  if (coding == Coding::kBrotli) return BrotliEncode(body, o.brotli_quality, o.brotli_window_bits);
  return GzipEncode(body, o.gzip_level);
}

}  // namespace

std::string_view CodingName(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kBrotli:
      return "br";
    case Coding::kIdentity:
      break;
  }
  return "";
}

Coding Negotiate(std::string_view accept, Offered offered) {
  // Weights of br, gzip, identity and "*"; -1 when the list does not name them.
  enum { kBr, kGzip, kIdentity, kAny };
  std::array<int, 4> listed{-1, -1, -1, -1};
  while (!accept.empty()) {
    std::size_t comma = accept.find(',');
    std::string_view entry = accept.substr(0, comma);
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::size_t semi = entry.find(';');
    std::string_view name = TrimSpace(entry.substr(0, semi));
    auto weight =
        entryWeight(semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1));
    if (!weight) continue;
    int slot = EqualFold(name, "br")                                  ? kBr
               : EqualFold(name, "gzip") || EqualFold(name, "x-gzip") ? kGzip
               : EqualFold(name, "identity")                          ? kIdentity
               : name == "*"                                          ? kAny
                                                                      : -1;
    // A coding listed twice keeps its higher weight; names outside the four slots are ignored.
    if (slot >= 0) listed[slot] = std::max(listed[slot], *weight);
  }
  // A coding's weight is its own entry, else that of "*", else `otherwise`: 0 for br and gzip and
  // 1000 for identity, so identity stays acceptable unless refused.
  auto weightOf = [&](int slot, int otherwise) {
    if (listed[slot] >= 0) return listed[slot];
    return listed[kAny] >= 0 ? listed[kAny] : otherwise;
  };
  const int br = offered.brotli ? weightOf(kBr, 0) : 0;
  const int gzip = offered.gzip ? weightOf(kGzip, 0) : 0;
  const int identity = weightOf(kIdentity, 1000);
  // Ties go to br, then gzip, then identity. "br;q=0, gzip" gives br 0, gzip 1000 and identity
  // 1000, so gzip wins. An empty header leaves br and gzip at 0, which gives identity.
  if (br > 0 && br >= gzip && br >= identity) return Coding::kBrotli;
  if (gzip > 0 && gzip >= identity) return Coding::kGzip;
  return Coding::kIdentity;
}

Coding Negotiate(const Request& r, Offered offered) {
  auto values = r.Header().Values("Accept-Encoding");
  // One header line is parsed in place. Several are joined with ", " into one list, and none at
  // all gives an empty list, which means identity.
  if (values.size() == 1) return Negotiate(values.front(), offered);
  std::string joined;
  for (std::string_view v : values) {
    if (!joined.empty()) joined += ", ";
    joined += v;
  }
  return Negotiate(joined, offered);
}

std::string GzipEncode(std::string_view data, int level) {
  z_stream s{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound sizes the output so that a single Z_FINISH call can end the stream; total_out
  // then trims it.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int done = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  // Anything short of Z_STREAM_END gives the empty string, which callers take as failure.
  return done == Z_STREAM_END ? out : std::string();
}

std::string BrotliEncode(std::string_view data, int quality, int window_bits) {
  // size goes in as the buffer's capacity and comes back as the number of bytes written. When the
  // library gives no bound (0), the buffer is sized from the input instead.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, window_bits, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

Deflated DeflateAhead(std::string text, int level) {
  Deflated out;
  rawDeflate d(level);
  // A full flush leaves the stream byte-aligned and forgets the text: nothing after the piece
  // may point back into it, since another answer puts other bytes before it.
  if (d.ok) {
    out.packed.reserve(deflateBound(&d.s, static_cast<uLong>(text.size())) + 16);
    // An empty `packed`, left by a failed init or flush, marks the piece unusable: Gzip then
    // returns empty and the answer is sent plain. The CRC is computed either way.
    if (!deflateInto(d.s, text, Z_FULL_FLUSH, out.packed)) out.packed.clear();
  }
  out.crc = static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(text.data()), text.size()));
  out.text = std::move(text);
  return out;
}

std::size_t SplicedBody::Size() const {
  std::size_t n = text.size();
  for (const piece& p : pieces) n += p.deflated->text.size();
  return n;
}

// Copies the text up to each piece's position, then the piece, then the rest, so positions must
// rise and stay within text. Text "abcd" with "XY" at 2 gives "abXYcd".
std::string SplicedBody::Plain() const {
  std::string out;
  out.reserve(Size());
  std::size_t at = 0;
  for (const piece& p : pieces) {
    out.append(text, at, p.at - at);
    out += p.deflated->text;
    at = p.at;
  }
  out.append(text, at);
  return out;
}

std::string SplicedBody::Gzip(int level) const {
  rawDeflate glue(level);
  if (!glue.ok) return {};
  std::size_t packed = 0;
  for (const piece& p : pieces) {
    if (p.deflated->packed.empty()) return {};  // compressing it ahead failed
    packed += p.deflated->packed.size();
  }
  std::string out;
  out.reserve(packed + text.size() + text.size() / 8 + 64 * (pieces.size() + 2));
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  uLong crc = crc32_z(0, nullptr, 0);
  std::uint64_t size = 0;
  std::size_t at = 0;
  // Compresses one stretch of text into the glue stream and folds it into the running CRC and
  // length that the trailer needs.
  auto between = [&](std::string_view t, int flush) {
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(t.data()), t.size());
    size += t.size();
    return deflateInto(glue.s, t, flush, out);
  };
  for (const piece& p : pieces) {
    // The full flush aligns the text's stream to a byte and forgets what came before, since
    // the piece now stands between.
    if (!between(std::string_view(text).substr(at, p.at - at), Z_FULL_FLUSH)) return {};
    // The piece's blocks go in unchanged after the byte-aligned flush; a piece has no final block,
    // so the stream goes on past it.
    out += p.deflated->packed;
    // crc32_combine derives the CRC of everything so far followed by the piece's text from the two
    // CRCs and the piece's length, without reading the piece again.
    crc = crc32_combine(crc, p.deflated->crc, static_cast<z_off_t>(p.deflated->text.size()));
    size += p.deflated->text.size();
    at = p.at;
  }
  // The last stretch, possibly empty, ends with Z_FINISH, which writes the only final block; the
  // CRC-32 and the length follow as the trailer.
  if (!between(std::string_view(text).substr(at), Z_FINISH)) return {};
  putLE32(out, static_cast<std::uint32_t>(crc));
  putLE32(out, static_cast<std::uint32_t>(size));  // the length modulo 2^32
  return out;
}

Task<void> WriteCompressed(ResponseWriter& w, const Request& r, int status, SplicedBody body,
                           const CompressOptions& options) {
  // Splicing is tried only when there are pieces, gzip is enabled, the body has at least min_bytes
  // and the request takes gzip when gzip alone is offered.
  if (!body.pieces.empty() && options.gzip_level > 0 && body.Size() >= options.min_bytes &&
      Negotiate(r, {.gzip = true, .brotli = false}) == Coding::kGzip) {
    std::string packed = body.Gzip(options.gzip_level);
    if (!packed.empty()) {
      addVary(w.Header());
      w.Header().Set("Content-Encoding", CodingName(Coding::kGzip));
      w.WriteHeader(status);
      w.Write(packed);
      co_return;
    }
  }
  // Otherwise, or when splicing failed, the joined plain text goes through the string overload,
  // which may still pick brotli or gzip.
  co_await WriteCompressed(w, r, status, body.Plain(), options);
}

Task<void> WriteCompressed(ResponseWriter& w, const Request& r, int status, std::string body,
                           const CompressOptions& options) {
  // Vary is set whatever the coding, since the answer depends on Accept-Encoding even when it is
  // sent plain.
  addVary(w.Header());
  Coding coding = Coding::kIdentity;
  if (body.size() >= options.min_bytes) {
    coding = Negotiate(r, {.gzip = options.gzip_level > 0, .brotli = options.brotli_quality > 0});
  }
  if (coding != Coding::kIdentity) {
    std::string packed;
    if (options.workers != nullptr) {
      // The encoder runs on the workers and this coroutine resumes with its result; the lambda
      // reads body and options by reference.
      packed = co_await options.workers->Run(
          [&body, coding, &options] { return encode(coding, body, options); });
    } else {
      packed = encode(coding, body, options);
    }
    // An encoder that failed leaves the body as it was.
    if (!packed.empty()) {
      w.Header().Set("Content-Encoding", CodingName(coding));
      body = std::move(packed);
    }
  }
  // Content-Encoding is set only above, so a skipped or failed coding sends the body unchanged.
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace murlow::net
