#include "cosmetics/catalog.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <map>
#include <unordered_set>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"

namespace murlow::cosmetics {
namespace {

namespace urls = boost::urls;
using core::Ok;
using core::Result;

enum class Format { kFFZ, kChatterino, kOther };

// User IDs kept by the reader: [begin, end) of its arena, `count` IDs.
struct idRange {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t count = 0;
};

// A badge as read, before the checks that need the whole catalog. Texts are kept to one byte
// past their cap, which is enough to refuse them.
struct rawBadge {
  std::int64_t id = 0;  // FFZ
  std::string title;    // FFZ title, Chatterino tooltip
  std::string scale1;   // FFZ urls
  std::string scale2;   //
  std::string image1;   // Chatterino
  std::string image2;   //
  idRange users;        // Chatterino: the entries that are user IDs
};

// Keys of the top-level users map: FFZ's name a badge and hold its users.
using userMap = std::map<std::string, idRange, std::less<>>;

// Member names are matched only against short names; longer keys are cut past that length so
// that they still match none.
constexpr std::size_t kKeyMatchBytes = 32;

// Walks the catalog's tokens once and keeps only the members the format uses. Numbers arrive
// as their source text, which is what a user ID written as a number means. A value of the
// wrong type where a used member is expected fails the read; null counts as absent. The caps
// on badges, user keys and assignments fail the read the moment they are passed, and user IDs
// are kept back to back in one arena, so memory follows what a good catalog holds rather than
// what the text repeats. Every assignment entry ever read counts, also those of a member that
// a repeated key replaces.
class catalogReader final : public core::JsonVisitor {
 public:
  explicit catalogReader(Format format) : format_(format) {}

  Result<void> OnObjectBegin() override { return open(true); }
  Result<void> OnArrayBegin() override { return open(false); }
  Result<void> OnObjectEnd(std::size_t) override { return close(); }
  Result<void> OnArrayEnd(std::size_t) override { return close(); }
  Result<void> OnKey(std::string_view key) override {
    key_.assign(key.substr(0, kKeyMatchBytes + 1));
    // Chatterino's map is only counted; FFZ's entries are filled by their lists.
    if (!frames_.empty() && frames_.back() == Frame::kUserMap) {
      auto it = users_.find(key);
      if (it == users_.end()) {
        if (users_.size() == kMaxUserKeys) return ErrInvalidCatalog;
        it = users_.emplace(std::string(key), idRange{}).first;
      }
      list_ = &it->second;
    }
    return Ok();
  }
  Result<void> OnString(std::string_view s) override { return scalar(Token::kString, s); }
  Result<void> OnNumber(std::string_view s) override { return scalar(Token::kNumber, s); }
  Result<void> OnBool(bool) override { return scalar(Token::kOther, {}); }
  Result<void> OnNull() override { return scalar(Token::kNull, {}); }

  bool sawBadges() const { return sawBadges_; }
  std::vector<rawBadge>& badges() { return badges_; }
  const userMap& users() const { return users_; }
  std::string& ids() { return ids_; }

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
        if (auto added = addBadge(); !added) return added;
        next = Frame::kBadge;
        break;
      case Slot::kUrls:
        if (!object) return ErrInvalidCatalog;
        next = Frame::kUrls;
        break;
      case Slot::kBadgeUsers:
        if (object) return ErrInvalidCatalog;
        badges_.back().users = here();
        next = Frame::kBadgeUsers;
        break;
      case Slot::kBadgeUser:
        if (auto counted = countEntry(); !counted) return counted;  // no user ID: skipped
        break;
      case Slot::kUserList:
        if (object) return ErrInvalidCatalog;
        *list_ = here();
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
          return addBadge();
        case Slot::kBadgeUser:
          return countEntry();
        case Slot::kUser:
          return ErrInvalidUserID;
        case Slot::kUserList:
          *list_ = here();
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
        return setText(isString, text, kMaxTitleBytes, badges_.back().title);
      case Slot::kScale1:
        return setText(isString, text, kMaxImageBytes, badges_.back().scale1);
      case Slot::kScale2:
        return setText(isString, text, kMaxImageBytes, badges_.back().scale2);
      case Slot::kOtherScale:
        return isString ? Ok() : Result<void>(ErrInvalidCatalog);
      case Slot::kImage1:
        return setText(isString, text, kMaxImageBytes, badges_.back().image1);
      case Slot::kImage2:
        return setText(isString, text, kMaxImageBytes, badges_.back().image2);
      case Slot::kBadgeUser:
        if (auto counted = countEntry(); !counted) return counted;
        if (isID) keep(text, badges_.back().users);
        return Ok();
      case Slot::kUser:
        if (!isID) return ErrInvalidUserID;
        if (auto counted = countEntry(); !counted) return counted;
        keep(text, *list_);
        return Ok();
      case Slot::kIgnored:
        return Ok();
      default:
        return ErrInvalidCatalog;
    }
  }

  Result<void> addBadge() {
    if (badges_.size() == kMaxBadges) return ErrInvalidCatalog;
    badges_.emplace_back();
    return Ok();
  }

  Result<void> countEntry() {
    return ++entries_ > kMaxAssignments ? Result<void>(ErrTooManyAssignments) : Ok();
  }

  // An empty list that starts where the arena ends.
  idRange here() const {
    const auto end = static_cast<std::uint32_t>(ids_.size());
    return {end, end, 0};
  }

  // Appends `id` (1 to 32 digits) to the arena and to `list`, the list being read.
  void keep(std::string_view id, idRange& list) {
    ids_.push_back(static_cast<char>(id.size()));
    ids_.append(id);
    list.end = static_cast<std::uint32_t>(ids_.size());
    ++list.count;
  }

  static Result<void> setText(bool isString, std::string_view text, std::size_t cap,
                              std::string& out) {
    if (!isString) return ErrInvalidCatalog;
    out.assign(text.substr(0, cap + 1));
    return Ok();
  }

  Format format_;
  std::vector<Frame> frames_;
  std::string key_;
  bool sawBadges_ = false;
  std::vector<rawBadge> badges_;
  userMap users_;
  idRange* list_ = nullptr;  // the users list being read
  std::string ids_;
  std::size_t entries_ = 0;
};

Format formatOf(std::string_view provider) {
  if (provider == kFFZ) return Format::kFFZ;
  if (provider == kChatterino) return Format::kChatterino;
  return Format::kOther;
}

// Fills out.users from the IDs of each badge's holders (in out.ids), users in ID order and
// each user's badges in catalog order. Answers the badge at which some user would get a ninth
// badge, or holders.size() when none does.
std::size_t groupUsers(Catalog& out, const std::vector<idRange>& holders, std::size_t assignments) {
  struct assignment {
    std::uint32_t id;
    std::uint8_t badge;
  };
  std::vector<assignment> all;
  all.reserve(assignments);
  for (std::size_t b = 0; b < holders.size(); ++b) {
    for (std::uint32_t at = holders[b].begin; at < holders[b].end;
         at += 1 + static_cast<std::uint8_t>(out.ids[at])) {
      all.push_back({at, static_cast<std::uint8_t>(b)});
    }
  }
  auto id = [&out](const assignment& a) { return out.IDOf({.id = a.id}); };
  std::sort(all.begin(), all.end(), [&id](const assignment& x, const assignment& y) {
    const int order = id(x).compare(id(y));
    return order < 0 || (order == 0 && x.badge < y.badge);
  });

  std::size_t distinct = 0;
  for (std::size_t i = 0; i < all.size(); ++i) distinct += i == 0 || id(all[i]) != id(all[i - 1]);
  out.users.reserve(distinct);
  std::size_t overflow = holders.size();
  for (std::size_t first = 0, last = 0; first < all.size(); first = last) {
    while (last < all.size() && id(all[last]) == id(all[first])) ++last;
    if (last - first > kMaxUserBadges) {
      overflow = std::min<std::size_t>(overflow, all[first + kMaxUserBadges].badge);
      continue;
    }
    Catalog::User& user = out.users.emplace_back();
    user.id = all[first].id;
    for (std::size_t i = first; i < last; ++i) user.badge[user.count++] = all[i].badge;
  }
  return overflow;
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
  const core::JsonLimits limits{.max_bytes = kMaxCatalogBytes, .max_depth = kMaxCatalogDepth};
  if (auto read = core::VisitJson(data, limits, reader); !read) {
    for (const core::Error* kept : {&ErrInvalidUserID, &ErrTooManyAssignments}) {
      if (read.error().Is(*kept)) return *kept;
    }
    return ErrInvalidCatalog;
  }
  if (!reader.sawBadges()) return ErrInvalidCatalog;
  std::vector<rawBadge>& badges = reader.badges();
  const userMap& users = reader.users();

  Catalog out;
  out.ids = std::move(reader.ids());
  std::vector<idRange> holders(badges.size());
  std::size_t assignments = 0;
  for (std::size_t b = 0; b < badges.size(); ++b) {
    if (format == Format::kChatterino) {
      holders[b] = badges[b].users;
    } else if (format == Format::kFFZ && badges[b].id > 0) {
      if (auto it = users.find(std::to_string(badges[b].id)); it != users.end()) {
        holders[b] = it->second;
      }
    }
    assignments += holders[b].count;
  }
  const std::size_t overflow = groupUsers(out, holders, assignments);

  std::unordered_set<std::string> keys;
  for (std::size_t b = 0; b < badges.size(); ++b) {
    rawBadge& raw = badges[b];
    std::string key;
    std::string url;
    switch (format) {
      case Format::kFFZ:
        if (raw.id <= 0) return ErrInvalidFFZID;
        key = std::to_string(raw.id);
        url = raw.scale2.empty() ? raw.scale1 : raw.scale2;
        break;
      case Format::kChatterino:
        url = raw.image2.empty() ? raw.image1 : raw.image2;
        key = url;
        break;
      case Format::kOther:
        return ErrUnknownProvider;
    }
    if (!keys.insert(key).second || raw.title.empty() || raw.title.size() > kMaxTitleBytes) {
      return ErrInvalidBadge;
    }
    auto printed = image(url);
    if (!printed) return printed.error();
    if (b == overflow) return ErrInvalidAssignments;
    Badge& badge = out.list.emplace_back(
        Badge{std::string(provider), std::move(*printed), std::move(raw.title)});
    badge.json = badgeJson(badge);
  }
  if (format == Format::kFFZ) {
    for (const auto& entry : users) {
      if (!keys.contains(entry.first)) return ErrUnknownBadge;
    }
  }
  return out;
}

std::span<const std::uint8_t> Catalog::Of(std::string_view id) const {
  auto it = std::lower_bound(users.begin(), users.end(), id,
                             [this](const User& u, std::string_view v) { return IDOf(u) < v; });
  if (it == users.end() || IDOf(*it) != id) return {};
  return {it->badge.data(), it->count};
}

}  // namespace murlow::cosmetics
