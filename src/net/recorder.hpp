// Handler tests without a socket: NewRequest builds a request as the server would, and
// ResponseRecorder keeps what the handler answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace murlow::net {

// `target` is "/path?query" or an absolute URL (whose host becomes the Host). Host defaults to
// "example.com", the remote address to "192.0.2.1:1234"; a non-empty body gets its
// Content-Length. An unusable target is a bug of the test and aborts.
Request NewRequest(const core::Scope& scope, std::string_view method, std::string_view target,
                   std::string body = {});

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view bytes) override;
  Task<core::Result<void>> Flush() override;
  Task<core::Result<void>> Finish() override;

  // From now on Flush and Finish fail with `err`, as when the client has gone.
  void FailWrites(core::Error err) { fail_ = std::move(err); }

  // The status sent (200 when the handler wrote without one); 0 before anything was written.
  int Code() const { return code_; }
  // The headers as they were when the status was written (the live ones before that).
  const Headers& SentHeader() const { return wrote_ ? sent_ : header_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }
  bool Finished() const { return finished_; }

 private:
  Headers header_;
  Headers sent_;
  bool wrote_ = false;
  int code_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool finished_ = false;
  std::optional<core::Error> fail_;
};

}  // namespace murlow::net
