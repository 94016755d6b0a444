// Reddit cards from the Atom feeds of posts, subreddits and users.
#include <fmt/core.h>
#include <gumbo.h>
#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include "preview/internal.hpp"
#include "preview/service.hpp"

namespace murlow::preview {

namespace urls = boost::urls;

namespace {

// One Atom entry; each field is empty when its element or attribute is missing.
struct feedEntry {
  std::string id, title, content, published, author, link;
};

struct feed {
  std::string title, subtitle;
  std::vector<feedEntry> entries;
};

// Parses an Atom feed with DOCTYPE handling off and returns nothing unless the root element is
// feed.
std::optional<feed> readFeed(std::string_view xml) {
  pugi::xml_document doc;
  // No DOCTYPE, so no entities beyond the predefined five: nothing to expand.
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype)) {
    return std::nullopt;
  }
  const pugi::xml_node root = doc.child("feed");
  if (!root) return std::nullopt;
  feed out{
      .title = root.child_value("title"), .subtitle = root.child_value("subtitle"), .entries = {}};
  // Entries are kept in document order; link is the href of the first link child.
  for (const pugi::xml_node e : root.children("entry")) {
    out.entries.push_back({.id = e.child_value("id"),
                           .title = e.child_value("title"),
                           .content = e.child_value("content"),
                           .published = e.child_value("published"),
                           .author = e.child("author").child_value("name"),
                           .link = e.child("link").attribute("href").value()});
  }
  return out;
}

// The text of an entry's HTML (scripts and styles left out) and its first usable image.
std::pair<std::string, std::string> readContent(std::string_view html, const urls::url_view& base) {
  std::string text, image;
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  // Depth-first walk with an explicit stack; children are pushed in reverse so they pop in
  // document order, and text pieces are joined with single spaces.
  std::vector<const GumboNode*> stack{out->root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      text += n->v.text.text;
      text += ' ';
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    // Script and style subtrees are skipped whole.
    if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) continue;
    // Only the first img with a src counts, resolved against base by asset.
    if (e.tag == GUMBO_TAG_IMG && image.empty()) {
      if (const GumboAttribute* src = gumbo_get_attribute(&e.attributes, "src"))
        image = asset(base, src->value);
    }
    for (unsigned i = e.children.length; i > 0; --i)
      stack.push_back(static_cast<GumboNode*>(e.children.data[i - 1]));
  }
  gumbo_destroy_output(&options, out);
  const std::string lowered = lowerText(text);
  // lowerText keeps byte offsets, so the first "submitted by", in any ASCII case, cuts the
  // original text at the same place.
  if (auto at = lowered.find("submitted by"); at != std::string::npos) text.resize(at);
  return {clean(text, 1000), image};
}

}  // namespace

// Maps a post, comment, subreddit or user address to a feed path, fetches up to four entries, and
// builds a post card from one entry or a listing card from the feed title, subtitle and entry
// titles.
Task<std::optional<Card>> Service::reddit(const core::Scope& scope, const urls::url& address) {
  static const RE2 shortID("^[a-zA-Z0-9]{1,20}$");
  // Captures the path up to the post id, e.g. "/r/foo/comments/abc/" from
  // "/r/foo/comments/abc/title/"; the trailing slash is dropped below.
  static const RE2 post("^(/(?:r/[a-zA-Z0-9_-]{1,50}/)?comments/[a-zA-Z0-9]{1,20}(?:/|$))");
  // Captures the comment id that follows the title slug, as in /comments/abc/title/def.
  static const RE2 comment("/comments/[a-zA-Z0-9]{1,20}/[^/]*/([a-zA-Z0-9]{1,20})(?:/|$)");
  static const RE2 collection("^/(r|u|user)/([a-zA-Z0-9_-]{1,50})(?:/|$)");
  const std::string path = address.path();
  const bool shortLink = hostOf(address) == "redd.it";
  std::string feedPath, kind, name;
  bool isPost = true;
  if (shortLink) {
    std::string_view id = path;
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    while (!id.empty() && id.back() == '/') id.remove_suffix(1);
    // redd.it/abc becomes the feed path "/comments/abc".
    if (!RE2::FullMatch(id, shortID)) co_return std::nullopt;
    feedPath = "/comments/" + std::string(id);
  } else if (RE2::PartialMatch(path, post, &feedPath)) {
    if (feedPath.ends_with('/')) feedPath.pop_back();
  } else if (RE2::PartialMatch(path, collection, &kind, &name)) {
    // "/u/alice/" becomes "/user/alice", while r and user stay as they are.
    feedPath = fmt::format("/{}/{}", kind == "u" ? "user" : kind, name);
    isPost = false;
  } else {
    co_return std::nullopt;
  }
  auto xml = co_await providerData(scope, cfg_.RedditURL + feedPath + ".rss?limit=4",
                                   "application/atom+xml,text/xml");
  if (!xml) co_return std::nullopt;
  auto f = readFeed(*xml);
  if (!f) co_return std::nullopt;
  Card card{.url = std::string(address.buffer()),
            .site = "Reddit",
            .contentType = "text/html",
            .ttl = 600};
  if (isPost && !f->entries.empty()) {
    const feedEntry* e = &f->entries.front();
    // For comment links the entry with id "t1_" plus that comment id is used, the last such if
    // several; otherwise the first entry.
    if (std::string commentID; RE2::PartialMatch(path, comment, &commentID)) {
      for (const auto& candidate : f->entries) {
        if (candidate.id == "t1_" + commentID) e = &candidate;
      }
    }
    card.title = clean(e->title, 300);
    std::tie(card.description, card.image) = readContent(e->content, address);
    std::string_view author = e->author;
    // A leading slash in the author name is dropped.
    if (author.starts_with('/')) author.remove_prefix(1);
    card.author = clean(author, 200);
    if (auto t = parseTime(e->published)) card.published = formatTime(*t);
    if (shortLink) {
      auto link = urls::parse_uri(e->link);
      if (link && link->scheme() == "https" && hostOf(*link) == "www.reddit.com" &&
          link->path().find(feedPath + "/") != std::string::npos) {
        card.url = e->link;
      }
    }
  } else {
    card.title = clean(f->title, 300);
    std::string d = clean(f->subtitle, 300);
    // E.g. subtitle S and entries A and B give "S · A · B"; empty parts drop out.
    for (std::size_t i = 0; i < f->entries.size() && i < 4; ++i)
      joinPart(d, clean(f->entries[i].title, 120));
    card.description = clean(d, 1000);
  }
  // A result with no title, post or listing, gives no card.
  if (card.title.empty()) co_return std::nullopt;
  co_return card;
}

}  // namespace murlow::preview
