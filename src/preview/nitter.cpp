// The Nitter mirror offered to the browser: the fastest healthy instance of a public status
// page that still answers like Nitter.
#include <gumbo.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "preview/internal.hpp"
#include "preview/service.hpp"

namespace murlow::preview {

namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

// A healthy row's mirror address and its average latency in milliseconds.
struct nitterCandidate {
  std::string host;
  long milliseconds = 0;
};

std::string_view attr(const GumboNode* n, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a == nullptr ? std::string_view{} : std::string_view(a->value);
}

// Every element below `root` in document order, `root` excluded.
template <class Visit>
void eachElement(const GumboNode* root, Visit&& visit) {
  std::vector<const GumboNode*> stack;
  const auto push = [&](const GumboNode* n) {
    const GumboVector& c = n->v.element.children;
    // Children are pushed last-first, so the first child is popped next and elements come out in
    // document order. Non-element nodes are skipped.
    for (unsigned i = c.length; i > 0; --i) stack.push_back(static_cast<GumboNode*>(c.data[i - 1]));
  };
  push(root);
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    visit(n);
    push(n);
  }
}

// Concatenates every text and white-space node below root in document order, with no separators.
std::string textBelow(const GumboNode* root) {
  std::string out;
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE) {
      out += n->v.text.text;
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboVector& c = n->v.element.children;
      for (unsigned i = c.length; i > 0; --i)
        stack.push_back(static_cast<GumboNode*>(c.data[i - 1]));
    }
  }
  return out;
}

// Reads the first run of digits: "avg 123 ms" gives 123. Text without digits, or a value past
// 100,000,000, gives nothing.
std::optional<long> firstNumber(std::string_view text) {
  auto digit = std::find_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digit == text.end()) return std::nullopt;
  long v = 0;
  for (auto it = digit; it != text.end() && *it >= '0' && *it <= '9'; ++it) {
    v = v * 10 + (*it - '0');
    if (v > 100000000) return std::nullopt;
  }
  return v;
}

std::string mirrorHost(std::string_view href) {
  auto t = Target(href);
  // Target drops the fragment, so the raw parse shows whether the href had a query or a fragment.
  // Such links, non-https links and links with a path other than "/" are not mirrors.
  auto raw = urls::parse_uri(href);
  if (!t || !raw || t->scheme() != "https" || raw->has_query() || raw->has_fragment() ||
      (!t->encoded_path().empty() && t->encoded_path() != "/")) {
    return {};
  }
  // Target's canonical host is used, and a port written as 443 stays in the result.
  return "https://" + std::string(t->encoded_host_and_port());
}

}  // namespace

// The healthy rows of a status page, fastest first.
std::vector<std::string> nitterMirrors(std::string_view html) {
  std::vector<nitterCandidate> found;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  eachElement(out->root, [&](const GumboNode* row) {
    if (row->v.element.tag != GUMBO_TAG_TR) return;
    bool healthy = false;
    std::string host;
    std::optional<long> latency;
    eachElement(row, [&](const GumboNode* n) {
      const GumboTag tag = n->v.element.tag;
      // A healthy span anywhere in the row marks the row healthy. The first anchor that yields a
      // mirror gives the host, and the first "average" cell holding a number gives the latency.
      if (tag == GUMBO_TAG_SPAN && attr(n, "aria-label") == "healthy") healthy = true;
      if (tag == GUMBO_TAG_A && host.empty()) host = mirrorHost(attr(n, "href"));
      if (tag == GUMBO_TAG_TD && !latency && attr(n, "data-name") == "average") {
        latency = firstNumber(textBelow(n));
      }
    });
    // A row missing any of the three, or with a latency outside 1 to 1,000,000, is dropped.
    if (healthy && !host.empty() && latency && *latency >= 1 && *latency <= 1000000) {
      found.push_back({host, *latency});
    }
  });
  gumbo_destroy_output(&options, out);
  // stable_sort keeps page order between rows of equal latency.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.milliseconds < b.milliseconds; });
  std::vector<std::string> hosts;
  for (auto& c : found) hosts.push_back(std::move(c.host));
  return hosts;
}

Task<std::string> Service::Nitter(const core::Scope& parent) {
  // While a lookup runs, or while the last result is still fresh, callers get the cached host,
  // which may be empty. This means only one lookup runs at a time.
  if (nitterLoading_ || clock_.Now() < nitterUntil_) co_return nitterHost_;
  nitterLoading_ = true;
  const core::Scope scope = parent.WithTimeout(5s);
  std::string chosen;
  const core::Scope statusScope = scope.WithTimeout(2s);
  if (auto page = co_await providerData(statusScope, cfg_.NitterStatusURL, "text/html")) {
    const auto mirrors = nitterMirrors(*page);
    // At most the three fastest mirrors are probed, in turn. Each probe gets its own second, and
    // all of them share the five-second scope. The first mirror whose page mentions "nitter" or
    // "xcancel" is chosen.
    for (std::size_t i = 0; i < mirrors.size() && i < 3 && chosen.empty(); ++i) {
      const core::Scope probe = scope.WithTimeout(1s);
      auto body = co_await providerData(probe, mirrors[i] + "/", "text/html");
      if (!body) continue;
      const std::string lowered = lowerText(*body);
      if (lowered.find("nitter") != std::string::npos ||
          lowered.find("xcancel") != std::string::npos) {
        chosen = mirrors[i];
      }
    }
  }
  nitterHost_ = chosen;
  // A found mirror is kept for 15 minutes. A failed lookup is kept for only one minute, so it is
  // retried soon.
  nitterUntil_ =
      clock_.Now() + (chosen.empty() ? std::chrono::minutes(1) : std::chrono::minutes(15));
  nitterLoading_ = false;
  co_return chosen;
}

}  // namespace murlow::preview
