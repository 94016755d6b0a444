// The page reader: a card from a page's HTML head, for every address no provider handles.
#include <libxml/HTMLparser.h>
#include <libxml/parser.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <memory>

#include "core/utf8.hpp"
#include "net/headers.hpp"
#include "preview/internal.hpp"
#include "preview/service.hpp"

namespace murlow::preview {

namespace urls = boost::urls;

namespace {

// Sent with every page fetch. The Accept value prefers HTML and XHTML but still takes any type.
constexpr std::string_view kUserAgent = "murlow-preview/1.0";
constexpr std::string_view kAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.1";

// The head is read from the tokenizer's events, without a tree: a page's head is a small part
// of what is fetched, and the reading ends with it.
struct headReader {
  const urls::url_view& base;
  head& out;
  // Kept so that stop() can halt the parser from inside a callback.
  htmlParserCtxtPtr parser = nullptr;
  // Set at <head>. Until then, every element except body is ignored.
  bool inHead = false;
  bool done = false;
  int titleDepth = 0;  // elements open inside a title, the title included
  // Points into out.meta["title"]; a std::map reference stays valid, so a later title element
  // appends to the same text.
  std::string* title = nullptr;
};

std::string_view text(const xmlChar* s) {
  return s == nullptr ? std::string_view{} : std::string_view(reinterpret_cast<const char*>(s));
}

std::string_view attribute(const xmlChar** attributes, std::string_view name) {
  // SAX attributes come as a null-terminated list of name and value pairs. The first attribute
  // called name wins, and a missing one reads as empty.
  for (; attributes != nullptr && attributes[0] != nullptr; attributes += 2) {
    if (text(attributes[0]) == name) return text(attributes[1]);
  }
  return {};
}

void readMeta(const xmlChar** attributes, head& out) {
  // Example: <meta property="og:title" content="A"> stores "A" under "og:title". property is
  // preferred over name and itemprop, and a key seen again keeps its first non-empty value.
  std::string_view key = attribute(attributes, "property");
  if (key.empty()) key = attribute(attributes, "name");
  if (key.empty()) key = attribute(attributes, "itemprop");
  const std::string_view content = attribute(attributes, "content");
  if (key.empty() || content.empty()) return;
  std::string& value = out.meta[lowerText(key)];
  if (value.empty()) value = content;
}

void readLink(const xmlChar** attributes, const urls::url_view& base, head& out) {
  if (!out.icon.empty()) return;
  // Any rel containing "icon" counts, so "shortcut icon" and "apple-touch-icon" both do. An href
  // that asset() rejects leaves the icon empty, so the next icon link is tried.
  if (lowerText(attribute(attributes, "rel")).find("icon") == std::string::npos) return;
  out.icon = asset(base, attribute(attributes, "href"));
}

void stop(headReader& r) {
  // done makes every handler ignore whatever the parser still reports after the stop.
  r.done = true;
  xmlStopParser(r.parser);
}

void startElement(void* data, const xmlChar* name, const xmlChar** attributes) {
  auto& r = *static_cast<headReader*>(data);
  if (r.done) return;
  // Inside a title, nested elements only raise titleDepth, so their text stays title text until
  // the title's own end tag.
  if (r.titleDepth > 0) {
    ++r.titleDepth;
    return;
  }
  const std::string_view tag = text(name);
  if (tag == "head") {
    r.inHead = true;
  } else if (tag == "body") {
    // Reaching body ends the reading, even when </head> never appeared.
    stop(r);
  } else if (!r.inHead) {
    return;
  } else if (tag == "title") {
    r.titleDepth = 1;
    if (r.title == nullptr) r.title = &r.out.meta["title"];
  } else if (tag == "meta") {
    readMeta(attributes, r.out);
  } else if (tag == "link") {
    readLink(attributes, r.base, r.out);
  }
}

void endElement(void* data, const xmlChar* name) {
  auto& r = *static_cast<headReader*>(data);
  if (r.done) return;
  if (r.titleDepth > 0) {
    --r.titleDepth;
  } else if (text(name) == "head") {
    stop(r);
  }
}

void characters(void* data, const xmlChar* chars, int size) {
  auto& r = *static_cast<headReader*>(data);
  // Text counts only inside a title. r.title is always set once titleDepth is above zero.
  if (r.done || r.titleDepth == 0 || size <= 0) return;
  r.title->append(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(size));
}

// Script and style text is no title text, and anyone's page has parse errors.
void ignoreText(void*, const xmlChar*, int) {}
void ignoreError(void*, xmlErrorPtr) {}

// Bytes that are not UTF-8 are read as Latin-1 from there on; a declared charset is not
// followed, so every page reads the same way.
constexpr int kParseOptions = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                              HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC;

std::string first(const head& h, std::initializer_list<std::string_view> keys) {
  // Returns the first key, in order, that has a non-empty value, so an og: value wins over the
  // twitter: value and the plain one.
  for (auto k : keys) {
    auto it = h.meta.find(std::string(k));
    if (it != h.meta.end() && !it->second.empty()) return it->second;
  }
  return {};
}

// The last element of a path: "." for an empty path, "/" for one of only slashes.
std::string baseName(std::string path) {
  // Example: "/files/report.pdf/" loses its trailing slash and gives "report.pdf".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool videoFile(std::string_view address) {
  auto u = urls::parse_uri(address);
  // Only the path is checked, so "/clip.MP4?x=1" counts, while a query ending in ".mp4" does not.
  return u && lowerText(u->path()).ends_with(".mp4");
}

}  // namespace

std::string hostOf(const urls::url_view& u) {
  if (u.host_type() == urls::host_type::ipv6) return lowerText(u.encoded_host_address());
  return lowerText(u.host());
}

head readHead(std::string_view html, const urls::url_view& base) {
  // libxml2 sets up its process-wide tables once, before any parser runs.
  static const bool initialised = (xmlInitParser(), true);
  (void)initialised;
  head out;
  // The page is cut to the same bound the fetch uses. An empty page gives an empty head without
  // creating a parser.
  html = html.substr(0, kMaxPageBytes);
  if (html.empty()) return out;
  htmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElement = startElement;
  sax.endElement = endElement;
  sax.characters = characters;
  // White space inside a title is kept as text; clean() folds it later.
  sax.ignorableWhitespace = characters;
  sax.cdataBlock = ignoreText;
  sax.serror = ignoreError;
  // The handlers write straight into out through this reader.
  headReader reader{.base = base, .out = out};
  const std::unique_ptr<htmlParserCtxt, decltype(&htmlFreeParserCtxt)> parser(
      htmlCreatePushParserCtxt(&sax, &reader, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8),
      htmlFreeParserCtxt);
  if (parser == nullptr) return out;
  reader.parser = parser.get();
  htmlCtxtUseOptions(parser.get(), kParseOptions);
  // The whole page goes in as one final chunk. When a handler calls stop(), the parse ends there.
  htmlParseChunk(parser.get(), html.data(), static_cast<int>(html.size()), 1);
  return out;
}

Card pageCard(const urls::url_view& final, std::string contentType, const head* html) {
  Card card;
  // These defaults are the whole card for a page without a head, such as an image or a PDF. Its
  // title is the last path segment, for example "report.pdf".
  card.url = std::string(final.buffer());
  card.site = hostOf(final);
  card.title = clean(baseName(final.path()), 300);
  card.contentType = std::move(contentType);
  card.ttl = kDefaultTTL;
  if (html == nullptr) return card;
  const head& h = *html;
  // When there is a head, the title comes from its tags and falls back to the host, never to the
  // path name.
  card.title = clean(first(h, {"og:title", "twitter:title", "title"}), 300);
  if (card.title.empty()) card.title = card.site;
  card.description =
      clean(first(h, {"og:description", "twitter:description", "description"}), 1000);
  // Image and video addresses pass through asset(), so relative ones resolve against the final
  // address and non-public ones are dropped.
  card.image = asset(final, first(h, {"og:image", "twitter:image"}));
  card.icon = h.icon;
  if (auto video = asset(final, first(h, {"og:video:secure_url", "og:video:url", "og:video"}));
      !video.empty() && videoFile(video)) {
    card.video = std::move(video);
    // A card with a direct .mp4 video is kept for five minutes instead of kDefaultTTL.
    card.ttl = 300;
  }
  card.author = clean(first(h, {"author", "article:author"}), 200);
  card.published =
      clean(first(h, {"article:published_time", "date", "datepublished", "uploaddate"}), 100);
  if (auto site = clean(first(h, {"og:site_name"}), 100); !site.empty()) card.site = site;
  if (youtubeHost(hostOf(final))) {
    // The name "YouTube" overrides og:site_name. The view count is taken from interactioncount
    // only when that value is all digits and fits in 64 bits. For example, "1234567" makes the
    // description "1,234,567 views · " followed by the page's own description.
    card.site = "YouTube";
    const std::string count = first(h, {"interactioncount"});
    std::int64_t views = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), views);
    if (!count.empty() && ec == std::errc() && end == count.data() + count.size() &&
        count.find_first_not_of("0123456789") == std::string::npos) {
      card.views = views;
    }
    if (card.views > 0) {
      std::string d = countText(card.views) + " views";
      if (!card.description.empty()) d += " · " + card.description;
      card.description = std::move(d);
    }
    card.ttl = 600;
  }
  return card;
}

std::string clean(std::string_view text, std::size_t max) {
  std::string out;
  // The reservation allows four bytes per code point, the most UTF-8 uses.
  out.reserve(std::min(text.size(), max * 4));
  bool space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t n = core::SpaceAt(text, i); n != 0) {
      space = true;
      i += n;
      continue;
    }
    // A space is written only before the next character, so leading and trailing white space
    // disappear and each run becomes one space: "  a \n b  " becomes "a b".
    if (space && !out.empty()) out += ' ';
    space = false;
    const core::Rune r = core::DecodeRune(text.substr(i));
    out.append(text.substr(i, r.size));
    i += r.size;
    // Enough for `max` code points even when every one takes a space before it.
    if (out.size() > max * 5 + 8) break;
  }
  // The result is finally cut to max code points.
  out.resize(core::CutCodePoints(out, max).size());
  return out;
}

std::string asset(const urls::url_view& base, std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f')) {
    text.remove_suffix(1);
  }
  // Empty text, or text longer than kMaxURLBytes after trimming, gives no address.
  if (text.empty() || text.size() > kMaxURLBytes) return {};
  auto ref = urls::parse_uri_reference(text);
  if (!ref) return {};
  urls::url dest;
  if (!urls::resolve(base, *ref, dest)) return {};
  // The resolved address must pass Target. The text returned is the resolved address, not Target's
  // canonical form, so its fragment stays.
  if (!Target(dest.buffer())) return {};
  return std::string(dest.buffer());
}

std::string mediaType(std::string_view contentType) {
  // Parameters after ';' are dropped, and type and subtype must both be tokens. "Text/HTML;
  // charset=utf-8" gives "text/html", while "text" or "text/" give the default.
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  const auto slash = t.find('/');
  const auto token = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                             "0123456789!#$%&'*+-.^_`|~") == std::string_view::npos;
  };
  if (slash == std::string_view::npos || !token(t.substr(0, slash)) ||
      !token(t.substr(slash + 1))) {
    return "application/octet-stream";
  }
  return lowerText(t);
}

std::string countText(std::int64_t n) {
  // Negative numbers print as "0". For 1234567 (seven digits), commas go before the digits at
  // indices 1 and 4, giving "1,234,567".
  std::string digits = std::to_string(n < 0 ? 0 : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Task<core::Result<Card>> Service::page(const core::Scope& scope, const urls::url& address) {
  net::ClientRequest request;
  request.url = std::string(address.buffer());
  request.headers.Set("User-Agent", kUserAgent);
  request.headers.Set("Accept", kAccept);
  request.body_limit = kMaxPageBytes;
  request.overflow = net::Overflow::kTruncate;
  auto resp = co_await client_.Do(scope, std::move(request));
  if (!resp) co_return core::Error::Wrap("fetch preview", resp.error());
  // Any status outside 2xx is reported as ErrUpstream, and so is a final address that does not
  // parse.
  if (resp->status < 200 || resp->status > 299) co_return ErrUpstream;
  // resp->url is the address the body came from; pageCard shows it and resolves relative addresses
  // against it.
  auto final = urls::parse_uri(resp->url);
  if (!final) co_return ErrUpstream;
  std::string type = mediaType(resp->headers.Get("Content-Type"));
  // Only HTML and XHTML bodies are read for a head. Every other type gets the path-name card.
  if (type == "text/html" || type == "application/xhtml+xml") {
    const head h = readHead(resp->body, *final);
    co_return pageCard(*final, std::move(type), &h);
  }
  co_return pageCard(*final, std::move(type), nullptr);
}

}  // namespace murlow::preview
