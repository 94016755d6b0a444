#include "net/frame_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "net/headers.hpp"
#include "net/token.hpp"

namespace murlow::net {

namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kRsv1 = 0x40;
constexpr unsigned char kText = 0x01;
// What a sync flush ends with; the reader puts it back before inflating.
constexpr std::string_view kFlushTail{"\x00\x00\xff\xff", 4};

void appendHeader(std::string& out, unsigned char first, std::size_t length) {
  out += static_cast<char>(first);
  if (length < 126) {
    out += static_cast<char>(length);
    return;
  }
  const int bytes = length <= 0xffff ? 2 : 8;
  out += static_cast<char>(bytes == 2 ? 126 : 127);
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((length >> (8 * i)) & 0xff);
}

// The window bits of `param` ("server_max_window_bits=12"); nullopt when it names another.
std::optional<int> windowBits(std::string_view param) {
  constexpr std::string_view kName = "server_max_window_bits";
  std::size_t eq = param.find('=');
  if (!EqualFold(TrimSpace(param.substr(0, eq)), kName) || eq == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view value = TrimSpace(param.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  int bits = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bits);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return bits;
}

}  // namespace

std::optional<DeflateSettings> AgreedDeflate(std::string_view extensions, DeflateSettings base) {
  // One extension per comma; this side agrees to one permessage-deflate at most.
  while (!extensions.empty()) {
    std::size_t comma = extensions.find(',');
    std::string_view ext = extensions.substr(0, comma);
    extensions =
        comma == std::string_view::npos ? std::string_view() : extensions.substr(comma + 1);
    std::size_t semi = ext.find(';');
    if (!EqualFold(TrimSpace(ext.substr(0, semi)), "permessage-deflate")) continue;
    DeflateSettings agreed = base;
    while (semi != std::string_view::npos) {
      ext = ext.substr(semi + 1);
      semi = ext.find(';');
      std::string_view param = TrimSpace(ext.substr(0, semi));
      if (EqualFold(param, "server_no_context_takeover")) agreed.ResetEachMessage = true;
      if (auto bits = windowBits(param)) {
        // zlib's raw deflate has no 8-bit window: a smaller window than agreed is never made.
        if (*bits < 9 || *bits > 15) return std::nullopt;
        agreed.WindowBits = std::min(agreed.WindowBits, *bits);
      }
    }
    return agreed;
  }
  return std::nullopt;
}

struct FrameWriter::Deflater {
  z_stream s{};
  bool ok = false;
  ~Deflater() {
    if (ok) deflateEnd(&s);
  }
};

FrameWriter::FrameWriter(std::optional<DeflateSettings> deflate) : deflate_(deflate) {}
FrameWriter::FrameWriter(FrameWriter&& other) noexcept = default;
FrameWriter& FrameWriter::operator=(FrameWriter&& other) noexcept = default;
FrameWriter::~FrameWriter() = default;

void FrameWriter::Release() {
  z_.reset();
  released_ = true;
}

void FrameWriter::AppendText(std::string& out, std::string_view text) {
  if (deflate_ && !released_ && text.size() >= deflate_->MinMessage && compress(out, text)) {
    return;
  }
  out.reserve(out.size() + text.size() + 10);
  appendHeader(out, kFin | kText, text.size());
  out += text;
}

bool FrameWriter::compress(std::string& out, std::string_view text) {
  if (!z_) {
    z_ = std::make_unique<Deflater>();
    z_->ok = deflateInit2(&z_->s, deflate_->Level, Z_DEFLATED, -deflate_->WindowBits,
                          deflate_->MemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  if (!z_->ok) {
    Release();  // no memory for it: every frame goes plain
    return false;
  }
  // One scratch per thread: sockets keep no output buffer of their own.
  thread_local std::string scratch;
  z_stream& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  std::size_t used = 0;
  int rc = Z_OK;
  do {
    // A sync flush grows a text by a few bytes a block at worst; the loop takes what is left.
    scratch.resize(used + s.avail_in + s.avail_in / 8 + 64);
    s.next_out = reinterpret_cast<Bytef*>(scratch.data() + used);
    s.avail_out = static_cast<uInt>(scratch.size() - used);
    rc = deflate(&s, Z_SYNC_FLUSH);
    used = scratch.size() - s.avail_out;
  } while (rc == Z_OK && s.avail_out == 0);
  std::string_view payload(scratch.data(), used);
  if ((rc != Z_OK && rc != Z_BUF_ERROR) || s.avail_in != 0 || !payload.ends_with(kFlushTail)) {
    // The window no longer matches what a reader saw: compress nothing more.
    Release();
    return false;
  }
  payload.remove_suffix(kFlushTail.size());
  if (deflate_->ResetEachMessage) deflateReset(&s);
  out.reserve(out.size() + payload.size() + 10);
  appendHeader(out, kFin | kRsv1 | kText, payload.size());
  out += payload;
  return true;
}

}  // namespace murlow::net
