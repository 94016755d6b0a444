// A bare TCP client for tests that must feed a server bytes no well-behaved client sends:
// oversized or malformed requests, slow headers, crafted WebSocket frames, vanishing peers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/scope.hpp"
#include "net/headers.hpp"

namespace murlow::testing {

struct RawResponse {
  int status = 0;
  net::Headers header;
  std::string body;
};

class RawClient {
 public:
  // Every operation is bound to `scope`.
  static Task<core::Result<RawClient>> Dial(const core::Scope& scope, std::string_view address);
  RawClient(RawClient&&) noexcept;
  RawClient& operator=(RawClient&&) noexcept;
  ~RawClient();

  Task<core::Result<void>> Send(std::string_view bytes);
  // One HTTP response; `head` for the answer to a HEAD request (no body).
  Task<core::Result<RawResponse>> ReadResponse(bool head = false);
  // Everything until the server closes (a reset ends it too); what was buffered comes first.
  Task<std::string> ReadUntilClosed();
  // Some bytes (what was buffered, else one read); fails once the server has closed.
  Task<core::Result<std::string>> ReadSome();
  // Half-close: the server reads end-of-file.
  void CloseWrite();
  // Drops the connection at once (a reset when unread data remains).
  void Close();

 private:
  struct Impl;
  explicit RawClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "GET <target> HTTP/1.1" with a Host of 127.0.0.1 and the given extra header lines
// (each ending in "\r\n").
std::string RawRequest(std::string_view method, std::string_view target,
                       std::string_view extra_headers = {}, std::string_view body = {});

// A browser's WebSocket upgrade of `target`, offering permessage-deflate as browsers do, with
// the given header lines (Host among them, each ending in "\r\n").
std::string BrowserUpgrade(std::string_view target, std::string_view headers);

}  // namespace murlow::testing
