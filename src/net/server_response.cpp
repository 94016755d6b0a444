/*
 * Builds and sends one HTTP/1.x response on a server connection. WriteHeader fixes the status and
 * copies the handler's headers into sent_. Write and WriteShared count body bytes against any
 * declared length and buffer them, borrowing a caller-owned span when nothing else is buffered.
 * send emits the head once, built by head, then the buffered body in one gathered write, and
 * clears the buffers after each call. Hijack hands the connection over only before the head has
 * gone out.
 */
#include <fmt/core.h>

#include <charconv>

#include "net/http_date.hpp"
#include "net/impl/server_conn.hpp"
#include "net/token.hpp"

namespace murlow::net::detail {

namespace {

// Accepts only plain decimal digits: "", "12abc", "-1" and values past 2^64-1 (from_chars reports
// out of range) all give nullopt.
std::optional<std::uint64_t> parseLength(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The Date header changes once a second; formatting it for every answer showed in profiles.
std::string httpDateNow(core::Clock::TimePoint now) {
  // Per thread, the last whole second and its text, so each thread formats at most once a second;
  // the caller gets a copy.
  thread_local std::chrono::system_clock::time_point second{};
  thread_local std::string text;
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  if (text.empty() || whole != second) {
    second = whole;
    text = FormatHTTPDate(whole);
  }
  return text;
}

}  // namespace

void ConnResponse::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  // Only the first call counts; a code such as 42 or 1000 becomes 500. Headers are copied here, so
  // later changes to header_ never reach the wire.
  status_ = (status < 100 || status > 999) ? 500 : status;
  sent_ = header_;
  if (sent_.Has("Content-Length")) {
    declared_ = parseLength(sent_.Get("Content-Length"));
    // An unparsable Content-Length is dropped, leaving head to choose the framing.
    if (!declared_) sent_.Del("Content-Length");
  }
}

std::string_view ConnResponse::accept(std::string_view bytes) {
  if (hijacked_ || finished_) return {};
  WriteHeader(200);
  if (!bodyAllowed()) return {};
  // With 10 declared, 8 written and 5 offered, 2 bytes are kept and the error is recorded.
  if (declared_ && written_ + bytes.size() > *declared_) {
    bytes = bytes.substr(0, *declared_ - written_);
    err_ = ErrContentLength;
  }
  written_ += bytes.size();
  // For HEAD the bytes still count toward written_, so the Content-Length matches the GET, but
  // nothing is buffered.
  return head_request_ ? std::string_view() : bytes;
}

void ConnResponse::Write(std::string_view bytes) {
  bytes = accept(bytes);
  if (bytes.empty()) return;
  // A borrowed span is copied ahead of the new bytes to keep their order, and its owner is
  // released.
  if (!shared_.empty()) {
    body_.assign(shared_);
    shared_ = {};
    shared_owner_.reset();
  }
  body_ += bytes;
}

void ConnResponse::WriteShared(std::shared_ptr<const void> owner, std::string_view bytes) {
  bytes = accept(bytes);
  if (bytes.empty()) return;
  // The caller's bytes are borrowed, with owner keeping them alive, only when they would be the
  // whole buffered body.
  if (body_.empty() && shared_.empty()) {
    shared_ = bytes;
    shared_owner_ = std::move(owner);
    return;
  }
  Write(bytes);
}

// The status line and headers, with the framing of the body decided here: the handler's
// Content-Length, else the whole body's length when nothing was flushed before, else chunked
// (HTTP/1.1) or the end of the connection (HTTP/1.0).
std::string ConnResponse::head(bool final) {
  Headers& h = sent_;
  h.Del("Transfer-Encoding");
  if (!bodyAllowed()) {
    // A 304 keeps the Content-Length it was given; other bodyless answers drop it.
    if (status_ != 304) h.Del("Content-Length");
  } else if (!declared_) {
    if (final) {
      h.Set("Content-Length", std::to_string(written_));
    } else if (minor_ == 1) {
      // A HEAD answer on HTTP/1.1 without a known length is neither chunked nor closed.
      chunked_ = !head_request_;
      if (chunked_) h.Set("Transfer-Encoding", "chunked");
    } else {
      close_ = true;
    }
  }
  // A handler's "Connection: close" forces closing; the header itself is rewritten below.
  for (auto v : h.Values("Connection")) {
    if (EqualFold(TrimSpace(v), "close")) close_ = true;
  }
  if (conn_.Closing()) close_ = true;
  h.Del("Connection");
  if (close_) {
    h.Set("Connection", "close");
  } else if (minor_ == 0) {
    // HTTP/1.0 closes by default, so staying open must be announced.
    h.Set("Connection", "keep-alive");
  }
  if (!h.Has("Date")) h.Set("Date", httpDateNow(conn_.Now()));

  std::size_t size = 64;
  // Four bytes per header cover ": " and CRLF; the 64 bytes cover the status line.
  for (const auto& [name, value] : h) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += std::to_string(status_);
  out += ' ';
  out += StatusText(status_);
  out += "\r\n";
  for (const auto& [name, value] : h) {
    // Header names that are not tokens are skipped, and any CR or LF in a value becomes a space,
    // so no value can begin a new header line.
    if (!IsToken(name)) continue;
    out += name;
    out += ": ";
    const std::size_t start = out.size();
    out += value;
    for (std::size_t i = out.find_first_of("\r\n", start); i != std::string::npos;
         i = out.find_first_of("\r\n", i + 1)) {
      out[i] = ' ';
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

Task<core::Result<void>> ConnResponse::send(bool final) {
  if (hijacked_) co_return ErrHijacked;
  // Once finished, further calls only repeat the recorded outcome.
  if (finished_) co_return err_ ? core::Result<void>(*err_) : core::Ok();
  WriteHeader(200);
  if (final) finished_ = true;
  // Any recorded error other than an over-long body stops before anything is written.
  if (err_ && !err_->Is(ErrContentLength)) co_return *err_;

  std::string head_text;
  if (!head_sent_) {
    // The request body must be out of the way before the answer, or the connection closes.
    if (!co_await conn_.DiscardBody()) close_ = true;
    head_text = head(final);
    head_sent_ = true;
  }
  // Headers and body leave in one gathered write.
  const std::string_view body = shared_.empty() ? std::string_view(body_) : shared_;
  std::string chunk_size;
  std::vector<asio::const_buffer> out;
  if (!head_text.empty()) out.push_back(asio::buffer(head_text));
  if (chunked_ && !body.empty()) {
    // Chunk size in hex: a 300-byte body gives "12c\r\n".
    chunk_size = fmt::format("{:x}\r\n", body.size());
    out.push_back(asio::buffer(chunk_size));
    out.push_back(asio::buffer(body));
    out.push_back(asio::buffer(std::string_view("\r\n")));
  } else if (!body.empty()) {
    out.push_back(asio::buffer(body));
  }
  if (final && chunked_) out.push_back(asio::buffer(std::string_view("0\r\n\r\n")));
  // A final body shorter than the declared length.
  bool short_body = final && declared_ && bodyAllowed() && written_ < *declared_;
  if (short_body || (err_ && err_->Is(ErrContentLength))) {
    // The client cannot tell where this body ends: only closing tells it.
    close_ = true;
    err_ = ErrContentLength;
  }
  core::Result<void> result = core::Ok();
  if (!out.empty()) result = co_await conn_.Write(out, deadline_);
  // Buffers are emptied whatever the result, so the next send starts clean.
  body_.clear();
  shared_ = {};
  shared_owner_.reset();
  if (!result) {
    close_ = true;
    err_ = result.error();
    co_return result;
  }
  // A final send still reports a length error even though its bytes went out.
  if (final && err_) co_return *err_;
  co_return core::Ok();
}

Task<core::Result<std::shared_ptr<Hijacked>>> ConnResponse::Hijack() {
  if (hijacked_) co_return ErrHijacked;
  if (head_sent_) co_return core::Error("http: response already sent; cannot take over");
  auto taken = co_await conn_.Hijack();
  if (taken) hijacked_ = true;
  co_return taken;
}

}  // namespace murlow::net::detail
