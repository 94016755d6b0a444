// Headless Chromium for whole-process tests of the bundled front end, driven over the DevTools
// protocol with our own WebSocket client: no npm, no driver binary.
//
// The browser runs in a fresh profile that lives as long as the HeadlessBrowser object, with a
// proxy that goes nowhere so that nothing but loopback is reachable from its pages. Starting
// and stopping block (they wait on the child process); pages are driven on an event loop.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "net/websocket.hpp"
#include "support/process.hpp"

namespace murlow::testing {

// Debian's browser package; tests skip without it.
inline constexpr const char* kChromium = "/usr/bin/chromium";

class HeadlessBrowser {
 public:
  // The browser, or nothing when it did not report its DevTools address within `timeout`.
  static std::unique_ptr<HeadlessBrowser> Start(std::chrono::milliseconds timeout);
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // The browser-wide DevTools socket: "ws://127.0.0.1:<port>/devtools/browser/<id>".
  const std::string& DevToolsURL() const { return url_; }

 private:
  HeadlessBrowser() = default;

  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
  std::string url_;
};

// One tab, on its own DevTools socket. One call at a time.
class BrowserPage {
 public:
  // Opens a new blank tab in the browser behind `devtools_url` and attaches to it.
  static Task<core::Result<BrowserPage>> Open(const core::Scope& scope,
                                              const std::string& devtools_url);

  // Loads `url` and returns once the page's load event fired.
  Task<core::Result<void>> Navigate(std::string url);
  // Runs `expression` in the page and awaits it when it is a promise: its value as JSON, or
  // the page's exception as the error.
  Task<core::Result<boost::json::value>> Evaluate(std::string expression);
  // Types `text` into the focused element as the keyboard would.
  Task<core::Result<void>> Type(std::string text);
  // Presses and releases Enter on the focused element.
  Task<core::Result<void>> PressEnter();
  // Uncaught exceptions, console errors and failed loads the page reported so far.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  explicit BrowserPage(net::WebSocket socket) : socket_(std::move(socket)) {}

  // Sends one command and reads until its answer, keeping the events read on the way.
  Task<core::Result<boost::json::value>> call(std::string method, boost::json::object params);
  Task<core::Result<void>> waitEvent(std::string method);
  Task<core::Result<boost::json::object>> next();
  void note(const boost::json::object& event);

  net::WebSocket socket_;
  std::int64_t last_id_ = 0;
  std::deque<boost::json::object> events_;
  std::vector<std::string> problems_;
};

}  // namespace murlow::testing
