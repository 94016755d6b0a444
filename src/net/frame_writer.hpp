// Data frames of server sockets, written here rather than by Beast: unmasked text frames, FIN
// set, and with permessage-deflate agreed, compressed by the system zlib (much faster than
// Beast's own port) with RSV1 set. Each socket keeps its compressor between messages (a chat
// line mostly repeats the lines before it); the compressor is made for the first message long
// enough to compress and freed by Release.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace murlow::net {

struct DeflateSettings {
  // At most the server_max_window_bits agreed (9 to 15).
  int WindowBits = 15;
  int Level = 1;
  int MemLevel = 8;
  // Shorter messages leave uncompressed.
  std::size_t MinMessage = 0;
  // server_no_context_takeover was agreed: each message starts from an empty window.
  bool ResetEachMessage = false;
};

// The permessage-deflate parameters of a handshake answer's Sec-WebSocket-Extensions value,
// applied to `base`; nullopt when the answer agreed to no deflate.
std::optional<DeflateSettings> AgreedDeflate(std::string_view extensions, DeflateSettings base);

class FrameWriter {
 public:
  // Without settings every frame is plain.
  explicit FrameWriter(std::optional<DeflateSettings> deflate);
  FrameWriter(FrameWriter&& other) noexcept;
  FrameWriter& operator=(FrameWriter&& other) noexcept;
  ~FrameWriter();

  // Appends `text` to `out` as one whole text frame.
  void AppendText(std::string& out, std::string_view text);
  // Frees the compressor; no frame may be compressed after it.
  void Release();

 private:
  struct Deflater;
  bool compress(std::string& out, std::string_view text);

  std::optional<DeflateSettings> deflate_;
  std::unique_ptr<Deflater> z_;
  bool released_ = false;
};

}  // namespace murlow::net
