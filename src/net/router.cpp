/*
 * Implements a pattern router. Handle parses each pattern into segments and aborts when the
 * pattern conflicts with one already registered. Conflicts are found by relating the request sets
 * of two patterns, first by method and then segment by segment, as equivalent, more general, more
 * specific, overlapping or disjoint. serve cleans the request path, redirects to the clean or
 * slash-ended form, picks the most specific matching pattern and runs its handler with the
 * wildcard values set. The patterns live in a State shared by shared_ptr, so a running serve keeps
 * them alive.
 */
#include "net/router.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include "net/respond.hpp"
#include "net/token.hpp"

namespace murlow::net {

namespace {

struct Segment {
  enum class Kind { kLiteral, kWild, kMulti, kEndSlash };
  Kind kind;
  std::string text;  // the decoded literal, or the wildcard's name ("" for a trailing "/")
};

struct Pattern {
  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;

  bool multi() const { return segments.back().kind == Segment::Kind::kMulti; }
};

// How two patterns' sets of matching requests relate.
enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kOverlaps, kDisjoint };

Relation inverse(Relation r) {
  if (r == Relation::kMoreGeneral) return Relation::kMoreSpecific;
  if (r == Relation::kMoreSpecific) return Relation::kMoreGeneral;
  return r;
}

// Folds the relation of one more part into the relation so far. An equivalent part changes nothing
// and a disjoint part makes the whole disjoint. A part that is more general one way after one that
// is more specific the other way gives overlap: kMoreGeneral then kMoreSpecific is kOverlaps,
// while kMoreGeneral then kMoreGeneral stays kMoreGeneral.
Relation combine(Relation r1, Relation r2) {
  switch (r1) {
    case Relation::kEquivalent:
      return r2;
    case Relation::kDisjoint:
      return Relation::kDisjoint;
    case Relation::kOverlaps:
      return r2 == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (r2 == Relation::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Relation::kOverlaps;
      return r2;
  }
  return Relation::kDisjoint;
}

// A multi wildcard takes any remaining segments, so it is more general than anything but another
// multi wildcard; two literals relate only when they are equal.
Relation compareSegments(const Segment& s1, const Segment& s2) {
  using K = Segment::Kind;
  if (s1.kind == K::kMulti && s2.kind == K::kMulti) return Relation::kEquivalent;
  if (s1.kind == K::kMulti) return Relation::kMoreGeneral;
  if (s2.kind == K::kMulti) return Relation::kMoreSpecific;
  if (s1.kind == K::kWild && s2.kind == K::kWild) return Relation::kEquivalent;
  // A single wildcard never matches the final "/" of {$}.
  if (s1.kind == K::kWild)
    return s2.kind == K::kEndSlash ? Relation::kDisjoint : Relation::kMoreGeneral;
  if (s2.kind == K::kWild)
    return s1.kind == K::kEndSlash ? Relation::kDisjoint : Relation::kMoreSpecific;
  if (s1.kind == s2.kind && s1.text == s2.text) return Relation::kEquivalent;
  return Relation::kDisjoint;
}

Relation comparePaths(const Pattern& p1, const Pattern& p2) {
  const auto& a = p1.segments;
  const auto& b = p2.segments;
  // Without a multi wildcard, a pattern matches only paths with exactly its number of segments, so
  // patterns of differing lengths share no request.
  if (a.size() != b.size() && !p1.multi() && !p2.multi()) return Relation::kDisjoint;
  Relation rel = Relation::kEquivalent;
  std::size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    rel = combine(rel, compareSegments(a[i], b[i]));
    if (rel == Relation::kDisjoint) return rel;
  }
  if (i == a.size() && i == b.size()) return rel;
  // The shorter pattern ends in a multi wildcard that also takes the other pattern's extra
  // segments: "/{x...}" against "/a/b" is kMoreGeneral.
  if (a.size() < b.size() && p1.multi()) return combine(rel, Relation::kMoreGeneral);
  if (b.size() < a.size() && p2.multi()) return combine(rel, Relation::kMoreSpecific);
  // The shorter pattern has no multi wildcard, so the longer pattern never accepts its paths: "/a"
  // against "/a/" is disjoint.
  return Relation::kDisjoint;
}

// An empty method matches every method, and match lets a GET pattern serve HEAD, so GET counts as
// more general than HEAD.
Relation compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Relation::kEquivalent;
  if (p1.method.empty()) return Relation::kMoreGeneral;
  if (p2.method.empty()) return Relation::kMoreSpecific;
  if (p1.method == "GET" && p2.method == "HEAD") return Relation::kMoreGeneral;
  if (p1.method == "HEAD" && p2.method == "GET") return Relation::kMoreSpecific;
  return Relation::kDisjoint;
}

[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  fmt::print(stderr, "router: pattern \"{}\": {}\n", pattern, why);
  std::abort();
}

bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// A method, if there is one, ends at the first space or tab. The path must start with "/". Each
// segment is a percent-decoded literal, {name}, {name...} or {$}, and the last two may only come
// last. A trailing "/" becomes an unnamed multi wildcard, so "/static/" covers the whole subtree
// while "/static" matches only itself.
Pattern parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  if (std::size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = TrimSpace(rest.substr(sp));
    if (!IsToken(p.method)) badPattern(text, "bad method");
  }
  if (rest.empty() || rest.front() != '/') badPattern(text, "host patterns are not supported");
  rest.remove_prefix(1);
  std::set<std::string, std::less<>> names;
  while (true) {
    if (rest.empty()) {  // "/" at the end: the subtree
      p.segments.push_back({Segment::Kind::kMulti, ""});
      break;
    }
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.starts_with('{') && seg.ends_with('}')) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) badPattern(text, "{$} not at the end");
        p.segments.push_back({Segment::Kind::kEndSlash, ""});
        break;
      }
      bool multi = name.ends_with("...");
      if (multi) name.remove_suffix(3);
      if (!isIdentifier(name)) badPattern(text, "bad wildcard name");
      // The set spans the whole pattern, because each value is stored under its name.
      if (!names.emplace(name).second) badPattern(text, "duplicate wildcard name");
      if (multi && !last) badPattern(text, "{...} wildcard not at the end");
      p.segments.push_back(
          {multi ? Segment::Kind::kMulti : Segment::Kind::kWild, std::string(name)});
      if (multi) break;
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        badPattern(text, "a wildcard must be a whole segment");
      }
      // Literals are decoded here and request segments are decoded in matchPath, so "%61" in
      // either one compares equal to "a".
      auto decoded = Unescape(seg, false);
      if (!decoded) badPattern(text, "bad escape");
      p.segments.push_back({Segment::Kind::kLiteral, std::move(*decoded)});
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return p;
}

// The escaped, clean path split at "/": "/a/b/" is {a, b} with a trailing slash.
struct SplitPath {
  std::vector<std::string_view> segments;
  bool trailing = false;
};

SplitPath splitPath(std::string_view path) {
  SplitPath out;
  // The path is expected to start with "/", as every CleanPath result does.
  path.remove_prefix(1);
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    out.segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
  // Reached only when the path ends with "/", since a last segment without a slash returns above;
  // "/" gives no segments and trailing true.
  out.trailing = true;
  return out;
}

// A segment that does not decode is compared as written instead of being rejected.
std::string decode(std::string_view s) {
  auto d = Unescape(s, false);
  return d ? std::move(*d) : std::string(s);
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Walks the pattern's segments against the path's segments. When `values` is non-null, it collects
// each wildcard's name with its decoded text.
bool matchPath(const Pattern& p, const SplitPath& path, Values* values) {
  const auto& segs = path.segments;
  std::size_t i = 0;
  for (const Segment& seg : p.segments) {
    switch (seg.kind) {
      case Segment::Kind::kLiteral:
        if (i >= segs.size() || decode(segs[i]) != seg.text) return false;
        ++i;
        break;
      case Segment::Kind::kWild:
        if (i >= segs.size()) return false;
        if (values) values->emplace_back(seg.text, decode(segs[i]));
        ++i;
        break;
      case Segment::Kind::kMulti: {
        // A subtree pattern needs its prefix plus a further segment or a trailing slash: "/a/"
        // matches "/a/" and "/a/b", but not "/a".
        if (i == segs.size() && !path.trailing) return false;
        if (values && !seg.text.empty()) {
          std::string rest;
          for (std::size_t k = i; k < segs.size(); ++k) {
            if (k > i) rest += '/';
            rest += segs[k];
          }
          // The rest is rebuilt from the raw segments and decoded as a whole: "/{p...}" against
          // "/x/y/" yields "x/y/".
          if (path.trailing && i < segs.size()) rest += '/';
          values->emplace_back(seg.text, decode(rest));
        }
        return true;
      }
      case Segment::Kind::kEndSlash:
        return i == segs.size() && path.trailing;
    }
  }
  // With no wildcard tail, every segment must be used and the path must not end with a slash, so
  // "/a" does not match "/a/".
  return i == segs.size() && !path.trailing;
}

// True when `p` matched `path` without a non-empty rest for its multi wildcard.
bool exactMatch(const Pattern* p, std::string_view path) {
  if (!p) return false;
  if (!p->multi()) return true;
  if (path.empty() || path.back() != '/') return false;
  // A subtree pattern of n segments, its prefix plus the multi wildcard, matches its own root when
  // the path has n slashes: "/a/" is {a, multi} and has two slashes.
  return p->segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::State {
  std::vector<Pattern> patterns;

  // Keeps the most specific matching pattern of exactly this method; Handle has already rejected
  // equivalent and overlapping pairs.
  const Pattern* matchMethod(std::string_view method, const SplitPath& path) const {
    const Pattern* best = nullptr;
    for (const Pattern& p : patterns) {
      if (p.method != method || !matchPath(p, path, nullptr)) continue;
      if (!best || comparePaths(p, *best) == Relation::kMoreSpecific) best = &p;
    }
    return best;
  }

  // The exact method is tried first, then GET for a HEAD request, then the method-less patterns. A
  // method-specific pattern therefore wins even over a method-less pattern with a more specific
  // path.
  const Pattern* match(std::string_view method, const SplitPath& path) const {
    if (const Pattern* p = matchMethod(method, path)) return p;
    if (method == "HEAD") {
      if (const Pattern* p = matchMethod("GET", path)) return p;
    }
    return matchMethod("", path);
  }

  // Method-less patterns are left out; HEAD is added wherever GET is allowed, mirroring match.
  std::set<std::string> allowedMethods(const SplitPath& path) const {
    std::set<std::string> out;
    for (const Pattern& p : patterns) {
      if (!p.method.empty() && matchPath(p, path, nullptr)) out.insert(p.method);
    }
    if (out.contains("GET")) out.insert("HEAD");
    return out;
  }
};

Router::Router() : state_(std::make_shared<State>()) {}

// Paths are compared only when the methods can share a request. Only equivalent or overlapping
// pairs abort. For example, "/a/b" after "GET /a/" combines kMoreGeneral for the methods with
// kMoreSpecific for the paths into kOverlaps, so registration aborts.
void Router::Handle(std::string_view pattern, Handler handler) {
  Pattern p = parsePattern(pattern);
  for (const Pattern& old : state_->patterns) {
    Relation rel = compareMethods(p, old);
    if (rel != Relation::kDisjoint) rel = combine(rel, comparePaths(p, old));
    if (rel == Relation::kEquivalent || rel == Relation::kOverlaps) {
      fmt::print(stderr, "router: pattern \"{}\" conflicts with pattern \"{}\"\n", p.text,
                 old.text);
      std::abort();
    }
  }
  p.handler = std::move(handler);
  state_->patterns.push_back(std::move(p));
}

Task<void> Router::operator()(ResponseWriter& w, Request& r) const {
  return serve(state_, w, r);
}

// The state is taken by value, so the patterns and handlers stay alive while the coroutine runs.
Task<void> Router::serve(std::shared_ptr<const State> state, ResponseWriter& w, Request& r) {
  const std::string& escaped = r.EscapedPath();
  std::string clean = CleanPath(escaped);
  auto withQuery = [&r](std::string location) {
    if (!r.RawQuery().empty()) location += "?" + r.RawQuery();
    return location;
  };
  // A path containing empty, "." or ".." segments gets a 301 to its clean form, with the query
  // kept; the matching below only sees clean paths.
  if (clean != escaped) {
    Redirect(w, r, withQuery(clean), 301);
    co_return;
  }
  SplitPath path = splitPath(clean);
  const Pattern* p = state->match(r.Method(), path);
  // When nothing matches exactly but the slash-ended path matches a subtree root, the request is
  // redirected there. With "/docs/" registered, "/docs" goes to "/docs/", while "/docs/x" is
  // served directly.
  if (!exactMatch(p, clean) && !path.trailing) {
    SplitPath with_slash = path;
    with_slash.trailing = true;
    if (exactMatch(state->match(r.Method(), with_slash), clean + "/")) {
      Redirect(w, r, withQuery(clean + "/"), 301);
      co_return;
    }
  }
  // No pattern serves this method: 405 when some method-specific pattern matches the path,
  // otherwise 404. The set keeps the names sorted, so Allow reads like "GET, HEAD, POST".
  if (!p) {
    auto allowed = state->allowedMethods(path);
    if (allowed.empty()) {
      Error(w, "404 page not found", 404);
      co_return;
    }
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    co_return;
  }
  Values values;
  // Matched again, this time collecting the wildcard values for the handler.
  matchPath(*p, path, &values);
  for (const auto& [name, value] : values) r.SetPathValue(name, value);
  co_await p->handler(w, r);
}

// Drops empty and "." segments, lets ".." remove the previous segment without going above the
// root, and keeps an input's trailing slash. For example, "/a//b/../c/" becomes "/a/c/", and both
// "" and "/.." become "/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace murlow::net
