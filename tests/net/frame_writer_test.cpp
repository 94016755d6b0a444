// Frames written by hand for server sockets, read back the way a browser reads them: the frame
// header, then raw inflate with the trailing flush marker put back, one inflater per socket
// (or per message where no context is kept) at the agreed window and no larger.

#include "net/frame_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace murlow::net {
namespace {

// One frame split from the wire: the first header byte (flags and opcode), the mask bit, and the
// payload.
struct frame {
  unsigned char first = 0;
  bool masked = false;
  std::string payload;
};

// Splits `wire` into frames; fails the test on a truncated one.
std::vector<frame> splitFrames(std::string_view wire) {
  std::vector<frame> out;
  while (!wire.empty()) {
    if (wire.size() < 2) {
      ADD_FAILURE() << "truncated header";
      break;
    }
    frame f;
    f.first = static_cast<unsigned char>(wire[0]);
    f.masked = (wire[1] & 0x80) != 0;
    // The low seven bits of the second byte hold the length, or 126 or 127 to say a 16-bit or
    // 64-bit big-endian length follows.
    std::uint64_t length = static_cast<unsigned char>(wire[1]) & 0x7f;
    std::size_t at = 2;
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      length = 0;
      for (int i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(wire[at++]);
    }
    // The shortest length form only.
    if (extra == 2) {
      EXPECT_GE(length, 126u);
    } else if (extra == 8) {
      EXPECT_GT(length, 0xffffu);
    }
    // The frame must fit in what remains, or splitting stops.
    if (wire.size() < at + length) {
      ADD_FAILURE() << "truncated payload";
      break;
    }
    f.payload = std::string(wire.substr(at, length));
    wire.remove_prefix(at + length);
    out.push_back(std::move(f));
  }
  return out;
}

struct inflater {
  // A negative window makes zlib inflate raw deflate with no header. ok records whether init
  // succeeded, so the destructor ends only a stream that began.
  explicit inflater(int window_bits) { ok = inflateInit2(&s, -window_bits) == Z_OK; }
  ~inflater() {
    if (ok) inflateEnd(&s);
  }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;

  // The message, or nullopt when the data is no valid continuation of the stream.
  std::optional<std::string> message(std::string payload) {
    // Puts back the tail the sender strips after its sync flush, so inflate can finish the
    // message's last block.
    payload.append("\x00\x00\xff\xff", 4);
    s.next_in = reinterpret_cast<Bytef*>(payload.data());
    s.avail_in = static_cast<uInt>(payload.size());
    std::string out;
    char buf[4096];
    while (s.avail_in > 0) {
      s.next_out = reinterpret_cast<Bytef*>(buf);
      s.avail_out = sizeof buf;
      // Inflates in 4 KiB pieces for as long as input remains.
      int rc = inflate(&s, Z_SYNC_FLUSH);
      // Any other code, such as a data error, means the bytes do not continue this stream.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return std::nullopt;
      out.append(buf, sizeof buf - s.avail_out);
      // Z_BUF_ERROR with output room left means no progress is possible, so the loop stops instead
      // of spinning.
      if (rc == Z_BUF_ERROR && s.avail_out != 0) break;
    }
    return out;
  }

  z_stream s{};
  bool ok = false;
};

// A chat-like event: mostly shared keys and values, a varying part, `size` bytes.
std::string event(int i, std::size_t size) {
  std::string m = R"({"type":"chat","channel":"somechannel","user":"user)" + std::to_string(i % 7) +
                  R"(","color":"#1E90FF","badges":["subscriber/12"],"text":")";
  // A seed that differs per i, so messages share the fixed prefix but differ in text. Each step
  // draws a letter, and sometimes adds a repeated word.
  std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 1;
  while (m.size() + 2 < size) {
    x = x * 1103515245u + 12345u;
    m += static_cast<char>('a' + (x >> 16) % 26);
    if (x % 7 == 0) m += " Kappa ";
  }
  // Trims to two bytes under size, then closes the string and object, so the result is exactly
  // `size` bytes.
  m.resize(size - 2);
  return m + "\"}";
}

// Bytes no window can shorten.
std::string noise(std::size_t size) {
  std::string m;
  std::uint64_t x = 88172645463325252ull;
  while (m.size() < size) {
    // Xorshift steps; the low byte of each state is one output byte.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    m += static_cast<char>(x & 0xff);
  }
  return m;
}

TEST(FrameWriterTest, FramesReadBackAsTheMessagesInOrder) {
  struct Case {
    const char* name;
    std::optional<DeflateSettings> deflate;
  };
  const Case cases[] = {
      {"plain", std::nullopt},
      {"window 12",
       DeflateSettings{.WindowBits = 12, .Level = 1, .MemLevel = 4, .MinMessage = 120}},
      {"window 9", DeflateSettings{.WindowBits = 9, .Level = 1, .MemLevel = 1, .MinMessage = 120}},
      {"window 15 level 9",
       DeflateSettings{.WindowBits = 15, .Level = 9, .MemLevel = 9, .MinMessage = 0}},
      {"no context takeover", DeflateSettings{.WindowBits = 12,
                                              .Level = 1,
                                              .MemLevel = 4,
                                              .MinMessage = 120,
                                              .ResetEachMessage = true}},
  };
  // Short status lines, chat lines, lengths on both sides of each length form, and bytes that
  // grow when compressed.
  std::vector<std::string> messages{"", R"({"type":"status"})", event(0, 119)};
  // Chat events from 157 bytes up to 1563 in steps of 37, after the 119-byte one just under the
  // 120-byte MinMessage most settings use.
  for (int i = 1; i < 40; ++i) messages.push_back(event(i, 120 + 37 * static_cast<std::size_t>(i)));
  // Sizes on each side of the 7-bit and 16-bit length limits, plus one well into the 64-bit form.
  for (std::size_t size : {125, 126, 127, 65535, 65536, 300000}) messages.push_back(noise(size));
  for (int i = 40; i < 45; ++i) messages.push_back(event(i, 600));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameWriter writer(c.deflate);
    std::string wire;
    std::size_t chat_wire_bytes = 0, chat_text_bytes = 0;
    for (const auto& m : messages) {
      const std::size_t had = wire.size();
      writer.AppendText(wire, m);
      // Only chat events at or above 120 bytes count toward the ratio check.
      if (m.starts_with(R"({"type":"chat")") && m.size() >= 120) {
        chat_wire_bytes += wire.size() - had;
        chat_text_bytes += m.size();
      }
    }
    const auto frames = splitFrames(wire);
    ASSERT_EQ(frames.size(), messages.size());
    // Plain frames never reach inflate, so 15 only fills the slot when deflate is off.
    const int window = c.deflate ? c.deflate->WindowBits : 15;
    // One inflater kept across messages mirrors a sender that keeps context; the sender's agreed
    // window must be enough to read every frame.
    auto stream = std::make_unique<inflater>(window);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const frame& f = frames[i];
      EXPECT_FALSE(f.masked);
      // 0x40 is RSV1, the per-message compressed flag.
      const bool compressed = (f.first & 0x40) != 0;
      // FIN and text, RSV2 and RSV3 clear.
      EXPECT_EQ(f.first & ~0x40, 0x81);
      // Compression happens exactly when deflate is set and the message reaches MinMessage, so
      // noise above the threshold is flagged too.
      EXPECT_EQ(compressed, c.deflate && messages[i].size() >= c.deflate->MinMessage);
      if (!compressed) {
        EXPECT_EQ(f.payload, messages[i]);
        continue;
      }
      // Without context takeover each message gets a fresh inflater, so any back reference into an
      // earlier message would fail to decode.
      if (c.deflate->ResetEachMessage) stream = std::make_unique<inflater>(window);
      ASSERT_TRUE(stream->ok);
      auto got = stream->message(f.payload);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, messages[i]);
    }
    // Only settings that keep context with a window of 12 bits or more must halve the chat bytes.
    if (c.deflate && !c.deflate->ResetEachMessage && c.deflate->WindowBits >= 12) {
      // Chat lines lean on the lines before them.
      EXPECT_LT(chat_wire_bytes * 2, chat_text_bytes);
    }
  }
}

TEST(FrameWriterTest, ReleasedWriterSendsPlainFrames) {
  FrameWriter writer(DeflateSettings{.WindowBits = 12, .Level = 1, .MemLevel = 4});
  std::string wire;
  writer.AppendText(wire, event(1, 300));
  // After Release, the first frame still carries RSV1 (0xc1) while the second has only FIN and
  // text (0x81), with its payload unchanged.
  writer.Release();
  writer.AppendText(wire, event(2, 300));
  const auto frames = splitFrames(wire);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].first, 0xc1);
  EXPECT_EQ(frames[1].first, 0x81);
  EXPECT_EQ(frames[1].payload, event(2, 300));
}

TEST(FrameWriterTest, AgreedDeflateReadsTheHandshakeAnswer) {
  const DeflateSettings base{.WindowBits = 12, .Level = 1, .MemLevel = 4, .MinMessage = 120};
  struct Case {
    const char* extensions;
    bool agreed;
    int window_bits;
    bool reset;
  };
  // A server_max_window_bits between 9 and 15 sets the window, capped at the base's 12, while 8 or
  // 16 refuses the agreement and an empty or non-numeric value keeps the base. Names match in any
  // case, with spaces and quoted values allowed, and other extensions earlier in the list are
  // passed over. server_no_context_takeover sets ResetEachMessage, and Level and MinMessage come
  // from the base.
  const Case cases[] = {
      {"", false, 0, false},
      {"x-webkit-deflate-frame", false, 0, false},
      {"permessage-deflate", true, 12, false},
      {"permessage-deflate; server_max_window_bits=12", true, 12, false},
      {"permessage-deflate; server_max_window_bits=10; client_max_window_bits=15", true, 10, false},
      {"Permessage-Deflate ; SERVER_MAX_WINDOW_BITS = \"9\"", true, 9, false},
      {"permessage-deflate; server_max_window_bits=15", true, 12, false},
      {"permessage-deflate; server_no_context_takeover", true, 12, true},
      {"foo, permessage-deflate; server_max_window_bits=11", true, 11, false},
      {"permessage-deflate; server_max_window_bits=8", false, 0, false},
      {"permessage-deflate; server_max_window_bits=16", false, 0, false},
      {"permessage-deflate; server_max_window_bits=x", true, 12, false},
      {"permessage-deflate; server_max_window_bits=", true, 12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extensions);
    auto got = AgreedDeflate(c.extensions, base);
    ASSERT_EQ(got.has_value(), c.agreed);
    if (!got) continue;
    EXPECT_EQ(got->WindowBits, c.window_bits);
    EXPECT_EQ(got->ResetEachMessage, c.reset);
    EXPECT_EQ(got->Level, base.Level);
    EXPECT_EQ(got->MinMessage, base.MinMessage);
  }
}

}  // namespace
}  // namespace murlow::net
