#include "cosmetics/catalog.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <unordered_set>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace murlow::cosmetics {
namespace {

namespace urls = boost::urls;
using core::Ok;
using core::Result;

enum class Format { kFFZ, kChatterino, kOther };

// A badge as read, before the checks that need the whole catalog.
struct rawBadge {
  std::int64_t id = 0;             // FFZ
  std::string title;               // FFZ title, Chatterino tooltip
  std::string scale1;              // FFZ urls
  std::string scale2;              //
  std::string image1;              // Chatterino
  std::string image2;              //
  std::vector<std::string> users;  // Chatterino: the entries that are user IDs
  std::size_t entries = 0;         // Chatterino: every entry of its users list
};

// Walks the catalog's tokens once and keeps only the members the format uses. Numbers arrive
// as their source text, which is what a user ID written as a number means. A value of the
// wrong type where a used member is expected fails the read; null counts as absent.
class catalogReader final : public core::JsonVisitor {
 public:
  explicit catalogReader(Format format) : format_(format) {}

  Result<void> OnObjectBegin() override { return open(true); }
  Result<void> OnArrayBegin() override { return open(false); }
  Result<void> OnObjectEnd(std::size_t) override { return close(); }
  Result<void> OnArrayEnd(std::size_t) override { return close(); }
  Result<void> OnKey(std::string_view key) override {
    key_.assign(key);
    // Chatterino's map is only counted; FFZ's entries are filled by their lists.
    if (!frames_.empty() && frames_.back() == Frame::kUserMap) users_[key_];
    return Ok();
  }
  Result<void> OnString(std::string_view s) override { return scalar(Token::kString, s); }
  Result<void> OnNumber(std::string_view s) override { return scalar(Token::kNumber, s); }
  Result<void> OnBool(bool) override { return scalar(Token::kOther, {}); }
  Result<void> OnNull() override { return scalar(Token::kNull, {}); }

  bool sawBadges() const { return sawBadges_; }
  std::vector<rawBadge>& badges() { return badges_; }
  const std::unordered_map<std::string, std::vector<std::string>>& users() const { return users_; }

 private:
  enum class Frame { kRoot, kBadges, kBadge, kUrls, kBadgeUsers, kUserMap, kUserList, kSkip };
  enum class Slot {
    kRoot,
    kBadges,
    kUserMap,
    kBadge,
    kID,
    kTitle,
    kUrls,
    kScale1,
    kScale2,
    kOtherScale,
    kImage1,
    kImage2,
    kBadgeUsers,
    kBadgeUser,
    kUserList,
    kUser,
    kIgnored,
  };
  enum class Token { kString, kNumber, kNull, kOther };

  // What the next value is, from where the reader stands.
  Slot slot() const {
    if (frames_.empty()) return Slot::kRoot;
    const bool ffz = format_ == Format::kFFZ;
    const bool chatterino = format_ == Format::kChatterino;
    switch (frames_.back()) {
      case Frame::kRoot:
        if (key_ == "badges") return Slot::kBadges;
        if (key_ == "users") return Slot::kUserMap;
        return Slot::kIgnored;
      case Frame::kBadges:
        return Slot::kBadge;
      case Frame::kBadge:
        if (ffz && key_ == "id") return Slot::kID;
        if ((ffz && key_ == "title") || (chatterino && key_ == "tooltip")) return Slot::kTitle;
        if (ffz && key_ == "urls") return Slot::kUrls;
        if (chatterino && key_ == "image1") return Slot::kImage1;
        if (chatterino && key_ == "image2") return Slot::kImage2;
        if (chatterino && key_ == "users") return Slot::kBadgeUsers;
        return Slot::kIgnored;
      case Frame::kUrls:
        if (key_ == "1") return Slot::kScale1;
        if (key_ == "2") return Slot::kScale2;
        return Slot::kOtherScale;
      case Frame::kBadgeUsers:
        return Slot::kBadgeUser;
      case Frame::kUserMap:
        return ffz ? Slot::kUserList : Slot::kIgnored;
      case Frame::kUserList:
        return Slot::kUser;
      case Frame::kSkip:
        return Slot::kIgnored;
    }
    return Slot::kIgnored;
  }

  Result<void> open(bool object) {
    Frame next = Frame::kSkip;
    switch (slot()) {
      case Slot::kRoot:
        if (!object) return ErrInvalidCatalog;
        next = Frame::kRoot;
        break;
      case Slot::kBadges:
        if (object) return ErrInvalidCatalog;
        sawBadges_ = true;
        badges_.clear();
        next = Frame::kBadges;
        break;
      case Slot::kUserMap:
        if (!object) return ErrInvalidCatalog;
        next = Frame::kUserMap;
        break;
      case Slot::kBadge:
        if (!object) return ErrInvalidCatalog;
        badges_.emplace_back();
        next = Frame::kBadge;
        break;
      case Slot::kUrls:
        if (!object) return ErrInvalidCatalog;
        next = Frame::kUrls;
        break;
      case Slot::kBadgeUsers:
        if (object) return ErrInvalidCatalog;
        badges_.back().users.clear();
        badges_.back().entries = 0;
        next = Frame::kBadgeUsers;
        break;
      case Slot::kBadgeUser:
        ++badges_.back().entries;  // an entry that is no user ID: skipped
        break;
      case Slot::kUserList:
        if (object) return ErrInvalidCatalog;
        list_ = &users_[key_];
        list_->clear();
        next = Frame::kUserList;
        break;
      case Slot::kUser:
        return ErrInvalidUserID;
      case Slot::kIgnored:
        break;
      default:
        return ErrInvalidCatalog;
    }
    frames_.push_back(next);
    return Ok();
  }

  Result<void> close() {
    frames_.pop_back();
    return Ok();
  }

  Result<void> scalar(Token token, std::string_view text) {
    const Slot where = slot();
    if (token == Token::kNull) {
      switch (where) {
        case Slot::kBadge:
          badges_.emplace_back();
          return Ok();
        case Slot::kBadgeUser:
          ++badges_.back().entries;
          return Ok();
        case Slot::kUser:
          return ErrInvalidUserID;
        case Slot::kUserList:
          users_[key_].clear();
          return Ok();
        case Slot::kScale1:
          badges_.back().scale1.clear();
          return Ok();
        case Slot::kScale2:
          badges_.back().scale2.clear();
          return Ok();
        default:
          return Ok();  // absent
      }
    }
    const bool isString = token == Token::kString;
    const bool isID = (isString || token == Token::kNumber) && accountID(text);
    switch (where) {
      case Slot::kID: {
        if (token != Token::kNumber) return ErrInvalidCatalog;
        const char* last = text.data() + text.size();
        auto [end, ec] = std::from_chars(text.data(), last, badges_.back().id);
        if (ec != std::errc{} || end != last) return ErrInvalidCatalog;
        return Ok();
      }
      case Slot::kTitle:
        return setText(isString, text, badges_.back().title);
      case Slot::kScale1:
        return setText(isString, text, badges_.back().scale1);
      case Slot::kScale2:
        return setText(isString, text, badges_.back().scale2);
      case Slot::kOtherScale:
        return isString ? Ok() : Result<void>(ErrInvalidCatalog);
      case Slot::kImage1:
        return setText(isString, text, badges_.back().image1);
      case Slot::kImage2:
        return setText(isString, text, badges_.back().image2);
      case Slot::kBadgeUser:
        ++badges_.back().entries;
        if (isID) badges_.back().users.emplace_back(text);
        return Ok();
      case Slot::kUser:
        if (!isID) return ErrInvalidUserID;
        list_->emplace_back(text);
        return Ok();
      case Slot::kIgnored:
        return Ok();
      default:
        return ErrInvalidCatalog;
    }
  }

  static Result<void> setText(bool isString, std::string_view text, std::string& out) {
    if (!isString) return ErrInvalidCatalog;
    out.assign(text);
    return Ok();
  }

  Format format_;
  std::vector<Frame> frames_;
  std::string key_;
  bool sawBadges_ = false;
  std::vector<rawBadge> badges_;
  std::unordered_map<std::string, std::vector<std::string>> users_;
  std::vector<std::string>* list_ = nullptr;
};

Format formatOf(std::string_view provider) {
  if (provider == kFFZ) return Format::kFFZ;
  if (provider == kChatterino) return Format::kChatterino;
  return Format::kOther;
}

}  // namespace

std::string badgeJson(const Badge& b) {
  core::JsonWriter json;
  json.BeginObject()
      .Field("provider", b.provider)
      .Field("url", b.url)
      .Field("title", b.title)
      .EndObject();
  return json.TakeText();
}

bool accountID(std::string_view id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> image(std::string_view raw) {
  std::string text = raw.starts_with("//") ? "https:" + std::string(raw) : std::string(raw);
  if (text.size() > kMaxImageBytes || text.find_first_of(" \t\r\n") != std::string::npos) {
    return ErrInvalidImage;
  }
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->scheme_id() != urls::scheme::https || parsed->encoded_host().empty() ||
      parsed->has_userinfo()) {
    return ErrInvalidImage;
  }
  urls::url printed(*parsed);
  printed.normalize_scheme();
  return std::string(printed.buffer());
}

Result<Catalog> parseCatalog(std::string_view provider, std::string_view data) {
  const Format format = formatOf(provider);
  catalogReader reader(format);
  if (auto read = core::VisitJson(data, {.max_bytes = kMaxCatalogBytes}, reader); !read) {
    return read.error().Is(ErrInvalidUserID) ? ErrInvalidUserID : ErrInvalidCatalog;
  }
  std::vector<rawBadge>& badges = reader.badges();
  const auto& users = reader.users();
  if (!reader.sawBadges() || badges.size() > kMaxBadges || users.size() > kMaxUserKeys) {
    return ErrInvalidCatalog;
  }

  Catalog out;
  std::unordered_set<std::string> keys;
  std::size_t assignments = 0;
  static const std::vector<std::string> kNobody;
  for (rawBadge& raw : badges) {
    std::string key;
    std::string url;
    const std::vector<std::string>* holders = &kNobody;
    switch (format) {
      case Format::kFFZ: {
        if (raw.id <= 0) return ErrInvalidFFZID;
        key = std::to_string(raw.id);
        url = raw.scale2.empty() ? raw.scale1 : raw.scale2;
        if (auto it = users.find(key); it != users.end()) holders = &it->second;
        assignments += holders->size();
        break;
      }
      case Format::kChatterino:
        url = raw.image2.empty() ? raw.image1 : raw.image2;
        key = url;
        holders = &raw.users;
        assignments += raw.entries;
        break;
      case Format::kOther:
        return ErrUnknownProvider;
    }
    if (assignments > kMaxAssignments) return ErrTooManyAssignments;
    if (!keys.insert(key).second || raw.title.empty() || raw.title.size() > kMaxTitleBytes) {
      return ErrInvalidBadge;
    }
    auto printed = image(url);
    if (!printed) return printed.error();
    const auto index = static_cast<std::uint8_t>(out.list.size());
    Badge& badge = out.list.emplace_back(
        Badge{std::string(provider), std::move(*printed), std::move(raw.title)});
    badge.json = badgeJson(badge);
    // The IDs were checked as they were read.
    for (const std::string& id : *holders) {
      Catalog::Assigned& held = out.users[id];
      if (held.count == kMaxUserBadges) return ErrInvalidAssignments;
      held.badge[held.count++] = index;
    }
  }
  if (format == Format::kFFZ) {
    for (const auto& [key, holders] : users) {
      if (!keys.contains(key)) return ErrUnknownBadge;
    }
  }
  return out;
}

}  // namespace murlow::cosmetics
