/*
 * Starts a headless browser as a child process and drives its tabs over DevTools WebSockets. Start
 * writes a launcher script into a fresh temporary directory, runs it, and reads its output until
 * the DevTools address appears; the destructor stops the child and removes the directory.
 * BrowserPage::Open uses the browser-wide socket only to create a blank target, then dials that
 * target's own socket. Every command goes through call, which numbers it and reads until its
 * answer, queuing events in events_ for waitEvent. Every message is parsed in next, and note
 * collects the page's errors into problems_ whichever of the two was reading.
 */
#include "support/headless_browser.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "net/websocket_client.hpp"

namespace murlow::testing {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Process starts a binary without arguments, so the flags live in a launcher script.
// The proxy that goes nowhere keeps pages off the internet; loopback bypasses it.
constexpr const char* kFlags =
    " --headless --no-sandbox --disable-gpu --remote-debugging-port=0 --no-first-run"
    " --no-default-browser-check --disable-background-networking --disable-component-update"
    " --disable-sync --disable-extensions --disable-default-apps --mute-audio"
    " --proxy-server=http://127.0.0.1:9 --log-level=3";

// A string value gives its contents and any other value gives its JSON text; a missing field (null
// pointer) gives "", so absent fields compare equal to an empty string.
std::string text(const json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return v ? json::serialize(*v) : std::string();
}

}  // namespace

std::unique_ptr<HeadlessBrowser> HeadlessBrowser::Start(std::chrono::milliseconds timeout) {
  std::unique_ptr<HeadlessBrowser> b(new HeadlessBrowser());
  // mkdtemp replaces the trailing six X characters in place, which is why the template is a
  // writable std::string.
  std::string tmpl = (fs::temp_directory_path() / "murlow-chromium-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return nullptr;
  b->dir_ = tmpl;
  fs::path launcher = b->dir_ / "chromium.sh";
  // exec replaces the shell, so the child the Process holds is the browser itself and the SIGTERM
  // in the destructor reaches it; the profile lives under the temporary directory.
  std::ofstream(launcher) << "#!/bin/sh\nexec " << kChromium << kFlags
                          << " --user-data-dir=" << (b->dir_ / "profile").string()
                          << " about:blank\n";
  ::chmod(launcher.c_str(), 0700);
  // The environment holds only HOME and PATH, with HOME inside the temporary directory.
  b->process_ = std::make_unique<Process>(
      launcher.string(), b->dir_.string(),
      std::map<std::string, std::string>{{"HOME", b->dir_.string()}, {"PATH", "/usr/bin:/bin"}});
  const std::string marker = "DevTools listening on ";
  auto line = b->process_->WaitForLine(marker, timeout);
  // Returning here destroys `b`, whose destructor stops the child and removes the directory.
  if (!line) return nullptr;
  b->url_ = line->substr(line->find(marker) + marker.size());
  return b;
}

HeadlessBrowser::~HeadlessBrowser() {
  if (process_) {
    process_->Signal(SIGTERM);
    // The wait is bounded by ten seconds; the error_code overload below keeps a failed removal
    // from throwing out of the destructor.
    process_->Wait(10s);
    process_.reset();
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

Task<core::Result<BrowserPage>> BrowserPage::Open(const core::Scope& scope,
                                                  const std::string& devtools_url) {
  // A 64 MiB read limit (64 << 20) lets large by-value results and event payloads through.
  net::WebSocketDialOptions options{.read_limit = 64 << 20};
  auto browser_socket = co_await net::Dial(scope, devtools_url, options);
  if (!browser_socket) co_return core::Error::Wrap("dial browser", browser_socket.error());
  BrowserPage browser(std::move(*browser_socket));
  json::object params{{"url", "about:blank"}};
  auto target = co_await browser.call("Target.createTarget", std::move(params));
  if (!target) co_return target.error();
  std::string id = text(target->as_object().if_contains("targetId"));

  std::string page_url =
      devtools_url.substr(0, devtools_url.find("/devtools/")) + "/devtools/page/" + id;
  auto page_socket = co_await net::Dial(scope, page_url, options);
  if (!page_socket) co_return core::Error::Wrap("dial page", page_socket.error());
  BrowserPage page(std::move(*page_socket));
  // Page gives the load event Navigate waits for; Runtime and Log give the exceptions, console
  // calls and log entries that note collects.
  for (std::string domain : {"Page.enable", "Runtime.enable", "Log.enable"}) {
    json::object none;
    auto enabled = co_await page.call(domain, none);
    if (!enabled) co_return enabled.error();
  }
  co_return std::move(page);
}

Task<core::Result<void>> BrowserPage::Navigate(std::string url) {
  json::object params{{"url", url}};
  auto answer = co_await call("Page.navigate", std::move(params));
  if (!answer) co_return answer.error();
  if (auto failed = text(answer->as_object().if_contains("errorText")); !failed.empty()) {
    co_return core::Error::New("navigate " + url + ": " + failed);
  }
  // The answer comes once the new document is committed: what came before is the old one's.
  events_.clear();
  co_return co_await waitEvent("Page.loadEventFired");
}

Task<core::Result<json::value>> BrowserPage::Evaluate(std::string expression) {
  // awaitPromise waits for a promise to settle, and returnByValue asks for the result as JSON
  // instead of a handle to a remote object.
  json::object params{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
  auto answer = co_await call("Runtime.evaluate", std::move(params));
  if (!answer) co_return answer.error();
  const auto& o = answer->as_object();
  if (const auto* thrown = o.if_contains("exceptionDetails")) {
    const auto* exception = thrown->as_object().if_contains("exception");
    const json::value* description =
        exception ? exception->as_object().if_contains("description") : nullptr;
    // The exception's description is preferred; the details' own text is used when no exception
    // object came with it.
    co_return core::Error::New(
        "page: " + text(description ? description : thrown->as_object().if_contains("text")));
  }
  const auto* result = o.if_contains("result");
  const auto* value = result ? result->as_object().if_contains("value") : nullptr;
  // A result with no value, such as undefined, comes back as a JSON null.
  co_return value ? *value : json::value();
}

Task<core::Result<void>> BrowserPage::Type(std::string text) {
  json::object params{{"text", text}};
  auto typed = co_await call("Input.insertText", std::move(params));
  if (!typed) co_return typed.error();
  co_return core::Ok();
}

Task<core::Result<void>> BrowserPage::PressEnter() {
  for (std::string type : {"keyDown", "keyUp"}) {
    json::object params{
        {"type", type}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}};
    // Only keyDown carries the "\r" text, so one Enter press produces one character input.
    if (type == "keyDown") params["text"] = "\r";
    auto pressed = co_await call("Input.dispatchKeyEvent", std::move(params));
    if (!pressed) co_return pressed.error();
  }
  co_return core::Ok();
}

Task<core::Result<json::value>> BrowserPage::call(std::string method, json::object params) {
  // Ids count up from 1 on each page; since only one call runs at a time, an answer with any other
  // id is stale and is skipped.
  std::int64_t id = ++last_id_;
  json::object command{{"id", id}, {"method", method}, {"params", std::move(params)}};
  auto sent = co_await socket_.Write(json::serialize(command));
  if (!sent) co_return core::Error::Wrap(method, sent.error());
  while (true) {
    auto message = co_await next();
    if (!message) co_return core::Error::Wrap(method, message.error());
    const auto* answer_id = message->if_contains("id");
    // Messages without an id are events; they are kept in order for waitEvent.
    if (!answer_id) {
      events_.push_back(std::move(*message));
      continue;
    }
    if (!answer_id->is_int64() || answer_id->as_int64() != id) continue;
    if (const auto* error = message->if_contains("error")) {
      co_return core::Error::New(method + ": " + text(error->as_object().if_contains("message")));
    }
    const auto* result = message->if_contains("result");
    // An answer without a result counts as an empty object.
    co_return result ? *result : json::value(json::object());
  }
}

Task<core::Result<void>> BrowserPage::waitEvent(std::string method) {
  while (true) {
    // Queued events are consumed up to and including the first match, and earlier events are
    // discarded.
    while (!events_.empty()) {
      bool match = text(events_.front().if_contains("method")) == method;
      events_.pop_front();
      if (match) co_return core::Ok();
    }
    auto message = co_await next();
    if (!message) co_return core::Error::Wrap("wait for " + method, message.error());
    // Answers (messages with an id) read here belong to no pending call and are dropped.
    if (!message->contains("id")) events_.push_back(std::move(*message));
  }
}

// The next message from the page; events are noted as they pass.
Task<core::Result<json::object>> BrowserPage::next() {
  auto raw = co_await socket_.Read();
  if (!raw) co_return raw.error();
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) co_return core::Error::New("devtools: not a JSON object: " + *raw);
  // Noting here, on every message, records problems even from events that waitEvent later
  // discards.
  note(v.as_object());
  co_return std::move(v.as_object());
}

void BrowserPage::note(const json::object& event) {
  std::string method = text(event.if_contains("method"));
  const auto* p = event.if_contains("params");
  // Command answers carry "result", not "params", so they stop here.
  if (!p || !p->is_object()) return;
  const auto& params = p->as_object();
  if (method == "Runtime.exceptionThrown") {
    problems_.push_back("exception: " + json::serialize(params));
  } else if (method == "Runtime.consoleAPICalled" && text(params.if_contains("type")) == "error") {
    problems_.push_back("console: " + json::serialize(params));
  } else if (const auto* entry = params.if_contains("entry");
             method == "Log.entryAdded" && entry && entry->is_object()) {
    // Only error-level log entries count; their text and URL are kept together.
    if (text(entry->as_object().if_contains("level")) == "error") {
      problems_.push_back("log: " + text(entry->as_object().if_contains("text")) + " " +
                          text(entry->as_object().if_contains("url")));
    }
  }
}

}  // namespace murlow::testing
