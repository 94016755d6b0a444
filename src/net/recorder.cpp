/*
 * Provides the socket-free half of handler tests: NewRequest builds a Request whose body TextBody
 * holds in memory, and ResponseRecorder keeps what the handler answered. Each writing call goes
 * through WriteHeader(200) first, so the first call fixes the status and takes a copy of the
 * headers. Flush and Finish only count or mark, then return any error set by FailWrites.
 */
#include "net/recorder.hpp"

#include <fmt/core.h>

#include <cstdlib>

namespace murlow::net {

namespace {

class TextBody final : public Request::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  Task<core::Result<std::string>> ReadAll(std::size_t limit,
                                          std::optional<Request::Clock::time_point>) override {
    // The size is checked before handing the text over; a body of exactly `limit` bytes passes.
    if (text_.size() > limit) co_return ErrBodyTooLarge;
    // The text is moved out and replaced by an empty string, so a second ReadAll returns an empty
    // body.
    co_return std::exchange(text_, std::string());
  }

 private:
  std::string text_;
};

}  // namespace

Request NewRequest(const core::Scope& scope, std::string_view method, std::string_view target,
                   std::string body) {
  Headers header;
  header.Set("Host", "example.com");
  if (!body.empty()) header.Set("Content-Length", std::to_string(body.size()));
  auto r = Request::New(scope.Child(), std::string(method), std::string(target), std::move(header),
                        std::make_unique<TextBody>(std::move(body)));
  if (!r) {
    fmt::print(stderr, "NewRequest: unusable target \"{}\": {}\n", target, r.error().Text());
    std::abort();
  }
  if (r->Host() != r->Header().Get("Host")) r->Header().Set("Host", r->Host());
  r->SetRemoteAddr("192.0.2.1:1234");
  return std::move(*r);
}

void ResponseRecorder::WriteHeader(int status) {
  // Only the first call counts; later statuses are ignored and sent_ keeps the headers from that
  // first moment.
  if (wrote_) return;
  wrote_ = true;
  code_ = status;
  sent_ = header_;
}

void ResponseRecorder::Write(std::string_view bytes) {
  WriteHeader(200);
  body_ += bytes;
}

Task<core::Result<void>> ResponseRecorder::Flush() {
  WriteHeader(200);
  ++flushes_;
  if (fail_) co_return *fail_;
  co_return core::Ok();
}

Task<core::Result<void>> ResponseRecorder::Finish() {
  WriteHeader(200);
  finished_ = true;
  if (fail_) co_return *fail_;
  co_return core::Ok();
}

}  // namespace murlow::net
