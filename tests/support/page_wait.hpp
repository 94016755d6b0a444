// Page expressions for headless browser tests that wait on the page itself rather than sleep,
// and the check of each step's result.
#pragma once

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <string>

// CO_ASSERT for a Result inside a test coroutine, saying what went wrong.
#define CO_ASSERT_OK(result)                                       \
  do {                                                             \
    if (!(result)) {                                               \
      ADD_FAILURE() << #result << ": " << (result).error().Text(); \
      co_return;                                                   \
    }                                                              \
  } while (0)

namespace murlow::testing {

// A JavaScript string literal of `s`, for building page expressions.
inline std::string JsString(const std::string& s) {
  return boost::json::serialize(boost::json::value(s));
}

// A page expression that resolves with the value of `condition` once it is truthy, checked again
// at every change of the document; it rejects with the page's text when the page gives up.
inline std::string WhenTrue(const std::string& condition, int timeout_ms = 20000) {
  return "new Promise((resolve, reject) => {"
         "  const check = () => { const v = (" +
         condition +
         "); if (v) { observer.disconnect(); clearTimeout(timer); resolve(v); } };"
         "  const observer = new MutationObserver(check);"
         "  const timer = setTimeout(() => { observer.disconnect();"
         "    reject(new Error('gave up waiting for " +
         std::to_string(timeout_ms) + " ms; page shows: ' + document.body.innerText)); }, " +
         std::to_string(timeout_ms) +
         ");"
         "  observer.observe(document, {subtree: true, childList: true, attributes: true,"
         "                              characterData: true});"
         "  check();"
         "})";
}

}  // namespace murlow::testing
