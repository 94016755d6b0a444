/*
 * Decodes a change body in one pass of core::VisitJson, using a visitor that checks only the outer
 * object. Keys and values at depth 1 are checked and recorded: the request ID, and which member
 * index held "document". Anything deeper only moves the depth counter. Once the visit succeeds,
 * memberValue walks the now-valid body a second time to slice out that member's bytes. The
 * resulting document is a view into body, so it is only usable while body is alive.
 */
#include "devicesync/change_request.hpp"

#include "core/json_reader.hpp"
#include "devicesync/document.hpp"
#include "devicesync/record.hpp"
#include "devicesync/value.hpp"

namespace murlow::devicesync {
namespace {

// The envelope adds one level to the deepest document the scan still judges itself.
constexpr std::size_t kChangeDepth = kScanDepth + 1;

// Tokens of the envelope are checked; those of the document are only passed over, and its
// position is found afterwards.
class changeVisitor final : public core::JsonVisitor {
 public:
  explicit changeVisitor(changeRequest& out) : out_(out) {}

  core::Result<void> OnObjectBegin() override { return value(kind::kContainer, true); }
  core::Result<void> OnArrayBegin() override { return value(kind::kContainer, false); }
  core::Result<void> OnObjectEnd(std::size_t) override { return end(); }
  core::Result<void> OnArrayEnd(std::size_t) override { return end(); }
  // Only keys of the envelope itself are judged; keys inside the document are passed over. The key
  // is held until its value arrives.
  core::Result<void> OnKey(std::string_view key) override {
    if (depth_ != 1) return core::Ok();
    if (key != "requestID" && key != "document") {
      return memberError(key, core::ErrJsonUnknownMember);
    }
    key_ = key;
    return core::Ok();
  }
  // A later "requestID" overwrites an earlier one. A null value leaves the ID empty.
  core::Result<void> OnString(std::string_view s) override {
    if (depth_ == 1 && key_ == "requestID") out_.requestID = s;
    return value(kind::kString, false);
  }
  core::Result<void> OnNumber(std::string_view) override { return value(kind::kOther, false); }
  core::Result<void> OnBool(bool) override { return value(kind::kOther, false); }
  core::Result<void> OnNull() override { return value(kind::kNull, false); }

  bool complete() const { return complete_; }
  // Which member of the object holds the (last) document.
  std::size_t documentMember() const { return document_member_; }

 private:
  enum class kind { kContainer, kString, kNull, kOther };

  // At depth 0 only an object or null may start. A top-level null completes at once and leaves an
  // empty request. member_ numbers each envelope member in order, so in
  // {"requestID":"a","document":[1]} the document is member 1. A repeated "document" moves
  // document_member_ to the later one.
  core::Result<void> value(kind k, bool object) {
    if (depth_ == 0 && !(k == kind::kNull || (k == kind::kContainer && object))) {
      return core::ErrJsonType;
    }
    if (depth_ == 1) {
      if (key_ == "document") {
        out_.hasDocument = true;
        document_member_ = member_;
      } else if (k != kind::kString && k != kind::kNull) {
        return memberError(key_, core::ErrJsonType);
      }
      ++member_;
    }
    // Only a scalar at depth 0, which can only be null, completes the value without a matching
    // end.
    if (k == kind::kContainer) {
      ++depth_;
    } else if (depth_ == 0) {
      complete_ = true;
    }
    return core::Ok();
  }
  // Returning to depth 0 marks the value complete, so any later syntax error means that something
  // followed the value.
  core::Result<void> end() {
    if (--depth_ == 0) complete_ = true;
    return core::Ok();
  }

  changeRequest& out_;
  std::size_t depth_ = 0;
  std::string key_;
  std::size_t member_ = 0;
  std::size_t document_member_ = 0;
  bool complete_ = false;
};

// Scanning helpers over text already known to be valid JSON.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Requires i to be at the opening quote of a string in valid JSON. Each backslash skips the
// character after it, so \" does not end the string. The result is one past the closing quote.
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// Inside a container, strings are skipped whole, so brackets in them are not counted. For [1,"]"],
// the depth goes to 1, the string "]" is jumped over, and the final ] brings the depth back to 0.
// A scalar runs until a delimiter or white space.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    do {
      if (s[i] == '"') {
        i = skipString(s, i);
        continue;
      }
      if (s[i] == '{' || s[i] == '[') ++depth;
      if (s[i] == '}' || s[i] == ']') --depth;
      ++i;
    } while (depth > 0);
    return i;
  }
  while (i < s.size() && std::string_view(",}] \t\n\r").find(s[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

// The bytes of the value of member `index` of the object `json`.
std::string_view memberValue(std::string_view json, std::size_t index) {
  // The member index must be less than the object's member count, which the visitor's counting
  // guarantees; the loop has no other exit.
  std::size_t i = skipSpace(json, 0) + 1;  // "{"
  for (std::size_t m = 0;; ++m) {
    // This skips the key string and the space around it, then the colon on the next line.
    i = skipSpace(json, skipString(json, skipSpace(json, i)));
    i = skipSpace(json, i + 1);  // ":"
    const std::size_t start = i;
    i = skipValue(json, i);
    if (m == index) return json.substr(start, i - start);
    i = skipSpace(json, i) + 1;  // ","
  }
}

}  // namespace

core::Result<void> decodeChange(std::string_view body, changeRequest& out) {
  // out is cleared first, so after a failure it holds only what this body set before the error.
  out = changeRequest{};
  changeVisitor v(out);
  // The byte limit is the body's own size, so only depth and syntax can stop the visit here.
  const core::JsonLimits limits{.max_bytes = body.size(), .max_depth = kChangeDepth};
  if (auto r = core::VisitJson(body, limits, v); !r) {
    // Only the document member can nest: the envelope itself is one object of scalars.
    if (r.error().Is(core::ErrJsonTooDeep)) return errDeepDocument;
    if (v.complete() && r.error().Is(core::ErrJsonSyntax)) return ErrOneValue;
    return r.error();
  }
  if (out.hasDocument) out.document = memberValue(body, v.documentMember());
  return core::Ok();
}

}  // namespace murlow::devicesync
