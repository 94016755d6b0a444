// Router: method-and-path patterns with the semantics of Go 1.22's ServeMux.
//
// A pattern is "[METHOD ]/path". Path segments are literals, "{name}" (one segment),
// "{name...}" (the rest of the path, last only) or "{$}" (the path ends with "/", last only);
// a pattern ending in "/" matches its whole subtree. A pattern without a method answers every
// method; a GET pattern also answers HEAD. The most specific pattern wins: the method is tried
// first (exact, then GET for HEAD, then patterns without method), and among those the pattern
// matching the fewest paths. A request whose path matches some pattern but not for its method
// falls to a pattern without method when one matches, else gets 405 with Allow.
//
// Before matching, a path with "//", "/./" or "/../" is answered with a 301 to its clean form,
// and "/tree" with a 301 to "/tree/" when only the subtree pattern matches it exactly; an
// unclean path never reaches a handler. Literal segments and path values compare decoded, one
// segment at a time, so "%2F" inside a segment stays in it.
//
// Registering a malformed pattern, or two patterns that match the same requests without one
// being more specific, is a programming error: the process aborts with both patterns named.
#pragma once

#include <memory>
#include <string_view>

#include "net/http.hpp"

namespace murlow::net {

class Router {
 public:
  Router();

  void Handle(std::string_view pattern, Handler handler);

  // Routes one request. A Router is a Handler (copies share the routes).
  Task<void> operator()(ResponseWriter& w, Request& r) const;

 private:
  struct State;
  static Task<void> serve(std::shared_ptr<const State> state, ResponseWriter& w, Request& r);
  std::shared_ptr<State> state_;
};

// The one way a service registers a route: `method` called on `self`, which must outlive the
// router.
template <class T>
Handler Bind(T* self, Task<void> (T::*method)(ResponseWriter&, Request&)) {
  return [self, method](ResponseWriter& w, Request& r) { return (self->*method)(w, r); };
}

// Go's path cleaning with the trailing slash kept: "/a//b/./../c/" becomes "/a/c/".
std::string CleanPath(std::string_view path);

}  // namespace murlow::net
