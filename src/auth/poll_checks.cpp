// Polls and predictions: the action bodies the browser may send, and Twitch's listings checked
// member by member before they are shown or used as proof of a write.
#include <algorithm>
#include <array>
#include <boost/json/array.hpp>

#include "auth/broadcast_checks.hpp"
#include "auth/command_grammar.hpp"
#include "core/json_reader.hpp"

namespace murlow::auth {

namespace {

// Byte cap handed to the JSON parser for an action body; the handler reads the body with its own
// equal 8192-byte limit, so the parser cap only matters if that read allows more.
constexpr std::size_t kActionBodyLimit = 8192;
// An object holding one list of texts.
constexpr std::size_t kActionBodyDepth = 2;
// {"data": [poll]}, a poll's choices are objects.
constexpr std::size_t kPollDepth = 5;
// A prediction's outcomes also list their top predictors.
constexpr std::size_t kPredictionDepth = 7;
// 2^53 - 1 is the largest integer an IEEE double holds exactly, so any vote, user or point count
// above it is refused rather than shown rounded.
constexpr std::int64_t kMaxCount = 9007199254740991;  // 2^53 - 1
// One bound on channel points per vote, used both for Twitch's listed polls and for a browser's
// create request, so a poll created within it always lists within it.
constexpr std::int64_t kMaxPointsPerVote = 1000000;

// Statuses a listed poll may carry; any other value fails the whole listing rather than skipping
// that one poll.
constexpr std::array<std::string_view, 6> kPollStatuses = {"ACTIVE",   "COMPLETED", "TERMINATED",
                                                           "ARCHIVED", "MODERATED", "INVALID"};
// Of these, ACTIVE and LOCKED count as open, both in the one-open-prediction check below and in
// the create check in polls.cpp.
constexpr std::array<std::string_view, 4> kPredictionStatuses = {"ACTIVE", "LOCKED", "CANCELED",
                                                                 "RESOLVED"};

template <std::size_t N>
bool oneOf(std::string_view s, const std::array<std::string_view, N>& set) {
  // Exact, case-sensitive match by linear search over at most six entries, so "active" is refused.
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool countIn(const std::optional<std::int64_t>& n, std::int64_t max) {
  // Absent counts fail as well as negative ones, and both bounds are inclusive: countIn(5, 5) is
  // true, countIn(6, 5) and countIn(nullopt, 5) are false.
  return n && *n >= 0 && *n <= max;
}

// 2 to `max` options, each bounded text, none equal to another ignoring case.
bool distinctOptions(const std::optional<std::vector<std::string>>& options, std::size_t max) {
  // Absent lists, single options and lists over `max` fail before any text is checked, so a create
  // always offers a real choice.
  if (!options || options->size() < 2 || options->size() > max) return false;
  for (std::size_t i = 0; i < options->size(); ++i) {
    // The 25-character bound matches what decodePolls and decodePredictions accept for listed
    // choice and outcome titles, so anything created can later be listed.
    if (!pollText((*options)[i], 25)) return false;
    // Each option is compared only with those before it, so n options take n(n-1)/2 comparisons:
    // ten for five poll choices, 45 for ten outcomes. "Yes" after "yes" is refused.
    for (std::size_t j = 0; j < i; ++j) {
      if (foldEqual((*options)[i], (*options)[j])) return false;
    }
  }
  return true;
}

// Both validators call this first, so every action of either kind carries a numeric account and
// broadcaster, a login-shaped channel and a request ID.
bool commonInput(const pollInput& in) {
  return numericID(in.account) && numericID(in.broadcasterID) && validLogin(in.channel) &&
         validRequestID(in.requestID);
}

// A change of an existing item names it and nothing else.
bool bareChange(const pollInput& in) {
  // An empty options vector passes here like an absent one, but pollInput's defaulted == still
  // tells them apart, so a repeated request ID must repeat the same shape to be replayed.
  return validMessageID(in.id) && in.title.empty() && (!in.options || in.options->empty()) &&
         in.duration == 0;
}

// A time that is absent or null, or parses.
bool optionalTime(const boost::json::value* v) {
  // A present member of any type other than string or null fails, as does a string rfc3339
  // rejects.
  return v == nullptr || v->is_null() || (v->is_string() && rfc3339(v->get_string()));
}

boost::json::value orNull(const boost::json::value* v) {
  // Absent members come out as JSON null, so every rebuilt item carries the same keys whether or
  // not Twitch sent them.
  return v == nullptr ? boost::json::value(nullptr) : *v;
}

// The data list of a listing, or none.
const boost::json::array* listing(const core::Result<boost::json::value>& v, std::size_t max) {
  // A failed parse, a non-object top level, a missing or non-array "data", or more than `max`
  // entries all give null, which callers turn into one error. An empty array passes and yields no
  // items.
  if (!v || !v->is_object()) return nullptr;
  const boost::json::value* data = v->get_object().if_contains("data");
  if (data == nullptr || !data->is_array() || data->get_array().size() > max) return nullptr;
  return &data->get_array();
}

// The members every item has; false when one is not of its type.
bool readHead(const boost::json::value& entry, providerItem& item, std::string& owner,
              const boost::json::array*& options, std::string_view optionsKey,
              std::string_view durationKey) {
  if (!entry.is_object()) return false;
  // Unknown members are ignored so new Helix fields do not break the read; only the named members
  // are type-checked.
  core::ObjectReader r(entry, core::UnknownMembers::kIgnore);
  // Every member is optional here: absent ones leave their targets as they were (options stays
  // null, duration at its default), so callers check presence and ranges themselves.
  r.Optional("id", item.id)
      .Optional("broadcaster_id", owner)
      .Optional("title", item.title)
      .Optional("status", item.status)
      .Optional(optionsKey, options)
      .Optional(durationKey, item.duration);
  // Fails only when a named member has the wrong JSON type.
  return r.Finish().has_value();
}

bool unique(const std::vector<std::string>& seen, std::string_view id) {
  // Linear search, adequate for a listing of at most 20 items and at most ten options per item.
  return std::find(seen.begin(), seen.end(), id) == seen.end();
}

}  // namespace

// Returns every item or an error: the first bad entry fails the whole body, so nothing partial is
// shown or taken as proof. `max` is 20 for reads and 1 for a write's answer.
core::Result<std::vector<providerItem>> decodePolls(std::string_view body, std::string_view account,
                                                    std::size_t max) {
  // max_bytes equal to the body's size never refuses for length; only the depth of 5 bounds the
  // parse.
  const auto v = core::ParseJson(body, {.max_bytes = body.size(), .max_depth = kPollDepth});
  const boost::json::array* data = listing(v, max);
  if (data == nullptr) return core::Error("poll response unavailable");
  // Two prebuilt errors serve the many checks below, so a caller learns which group failed but not
  // which member.
  const core::Error identity("poll identity/state unavailable");
  const core::Error counts("poll counts unavailable");
  std::vector<providerItem> out;
  std::vector<std::string> ids;
  for (const boost::json::value& entry : *data) {
    providerItem item;
    std::string owner;
    const boost::json::array* choices = nullptr;
    if (!readHead(entry, item, owner, choices, "choices", "duration")) return identity;
    const boost::json::object& o = entry.get_object();
    const boost::json::value* enabled = o.if_contains("channel_points_voting_enabled");
    const boost::json::value* perVote = o.if_contains("channel_points_per_vote");
    // Only a JSON true enables points here; the check below still refuses an absent or non-bool
    // member instead of treating it as false.
    item.pointsEnabled = enabled != nullptr && enabled->is_bool() && enabled->get_bool();
    // -1 marks a missing or non-integer per-vote value so it fails both branches of pointsOk.
    // Enabled with 0 fails; disabled with 50 fails; disabled with 0 passes.
    item.pointsPerVote = perVote != nullptr && perVote->is_int64() ? perVote->get_int64() : -1;
    const bool pointsOk = item.pointsEnabled
                              ? item.pointsPerVote >= 1 && item.pointsPerVote <= kMaxPointsPerVote
                              : item.pointsPerVote == 0;
    // The owner must be the signed-in account, and `ids` holds the IDs of polls already accepted,
    // so a repeated poll ID fails the listing.
    if (!validMessageID(item.id) || !unique(ids, item.id) || owner != account ||
        !pollText(item.title, 60) || !oneOf(item.status, kPollStatuses) || choices == nullptr ||
        choices->size() < 2 || choices->size() > 5 || item.duration < 15 || item.duration > 1800 ||
        enabled == nullptr || !enabled->is_bool() || !pointsOk) {
      return identity;
    }
    const boost::json::value* started = o.if_contains("started_at");
    if (started == nullptr || !started->is_string() || !rfc3339(started->get_string())) {
      return core::Error("poll start unavailable");
    }
    const boost::json::value* ended = o.if_contains("ended_at");
    if (!optionalTime(ended)) return core::Error("poll end unavailable");
    boost::json::array shownChoices;
    // Each choice is rebuilt from its four checked members only, so members Twitch adds never
    // reach the browser.
    for (const boost::json::value& c : *choices) {
      std::string id, title;
      std::optional<std::int64_t> votes, points;
      if (!c.is_object()) return counts;
      core::ObjectReader r(c, core::UnknownMembers::kIgnore);
      r.Optional("id", id)
          .Optional("title", title)
          .Optional("votes", votes)
          .Optional("channel_points_votes", points);
      // `votes` is dereferenced only after countIn has shown it present; points may not exceed
      // votes, so 12 channel-point votes against 10 votes fails.
      if (!r.Finish() || !validMessageID(id) || !unique(item.optionIDs, id) ||
          !pollText(title, 25) || !countIn(votes, kMaxCount) || !countIn(points, *votes)) {
        return counts;
      }
      shownChoices.push_back(boost::json::object{
          {"id", id}, {"title", title}, {"votes", *votes}, {"channel_points_votes", *points}});
      // optionIDs and optionTitles keep listing order; proves compares optionTitles with the
      // requested options in that order, and unique checks new choice IDs against optionIDs.
      item.optionIDs.push_back(std::move(id));
      item.optionTitles.push_back(std::move(title));
    }
    // Rebuilt only from checked values; this object is what listPolls returns and what resultBody
    // embeds after a write.
    item.shown = boost::json::object{{"id", item.id},
                                     {"broadcaster_id", owner},
                                     {"title", item.title},
                                     {"status", item.status},
                                     {"choices", std::move(shownChoices)},
                                     {"duration", item.duration},
                                     {"channel_points_voting_enabled", item.pointsEnabled},
                                     {"channel_points_per_vote", item.pointsPerVote},
                                     {"started_at", *started},
                                     {"ended_at", orNull(ended)}};
    // The ID is recorded only after every check passed, since any failure returns.
    ids.push_back(item.id);
    out.push_back(std::move(item));
  }
  return out;
}

// Follows decodePolls, and further requires at most one open prediction, timestamps that fit the
// status, and a winner exactly when resolved.
core::Result<std::vector<providerItem>> decodePredictions(std::string_view body,
                                                          std::string_view account,
                                                          std::size_t max) {
  const auto v = core::ParseJson(body, {.max_bytes = body.size(), .max_depth = kPredictionDepth});
  const boost::json::array* data = listing(v, max);
  if (data == nullptr) return core::Error("prediction response unavailable");
  const core::Error identity("prediction identity/state unavailable");
  const core::Error counts("prediction counts/outcomes unavailable");
  std::vector<providerItem> out;
  std::vector<std::string> ids;
  // Number of ACTIVE or LOCKED predictions seen so far.
  int open = 0;
  for (const boost::json::value& entry : *data) {
    providerItem item;
    std::string owner;
    const boost::json::array* outcomes = nullptr;
    if (!readHead(entry, item, owner, outcomes, "outcomes", "prediction_window")) return identity;
    if (!validMessageID(item.id) || !unique(ids, item.id) || owner != account ||
        !pollText(item.title, 45) || !oneOf(item.status, kPredictionStatuses) ||
        outcomes == nullptr || outcomes->size() < 2 || outcomes->size() > 10 ||
        item.duration < 30 || item.duration > 1800) {
      return identity;
    }
    // ++open runs only for open statuses, so a second ACTIVE or LOCKED prediction fails the whole
    // listing.
    if ((item.status == "ACTIVE" || item.status == "LOCKED") && ++open > 1) {
      return core::Error("multiple open predictions unavailable");
    }
    const boost::json::object& o = entry.get_object();
    const boost::json::value* created = o.if_contains("created_at");
    if (created == nullptr || !created->is_string() || !rfc3339(created->get_string())) {
      return core::Error("prediction creation timestamp unavailable");
    }
    const boost::json::value* ended = o.if_contains("ended_at");
    const boost::json::value* locked = o.if_contains("locked_at");
    if (!optionalTime(ended) || !optionalTime(locked)) {
      return core::Error("prediction timestamp unavailable");
    }
    // Unlike optionalTime, which accepts null, this treats null as absent.
    auto present = [](const boost::json::value* t) { return t != nullptr && !t->is_null(); };
    // LOCKED needs locked_at, RESOLVED and CANCELED need ended_at; an ACTIVE prediction may carry
    // either or neither.
    if ((item.status == "LOCKED" && !present(locked)) ||
        ((item.status == "RESOLVED" || item.status == "CANCELED") && !present(ended))) {
      return core::Error("prediction terminal timestamp unavailable");
    }
    boost::json::array shownOutcomes;
    for (const boost::json::value& c : *outcomes) {
      std::string id, title, color;
      std::optional<std::int64_t> users, points;
      if (!c.is_object()) return counts;
      core::ObjectReader r(c, core::UnknownMembers::kIgnore);
      r.Optional("id", id)
          .Optional("title", title)
          .Optional("users", users)
          .Optional("channel_points", points)
          .Optional("color", color);
      // An absent color leaves the string empty and fails, as does any value other than the two
      // exact words.
      if (!r.Finish() || !validMessageID(id) || !unique(item.optionIDs, id) ||
          !pollText(title, 25) || !countIn(users, kMaxCount) || !countIn(points, kMaxCount) ||
          (color != "BLUE" && color != "PINK")) {
        return counts;
      }
      shownOutcomes.push_back(boost::json::object{{"id", id},
                                                  {"title", title},
                                                  {"users", *users},
                                                  {"channel_points", *points},
                                                  {"color", color}});
      item.optionIDs.push_back(std::move(id));
      item.optionTitles.push_back(std::move(title));
    }
    const boost::json::value* winner = o.if_contains("winning_outcome_id");
    // An absent or null winner leaves item.winner empty; any non-string fails.
    if (winner != nullptr && !winner->is_null()) {
      if (!winner->is_string()) return core::Error("prediction winner unavailable");
      item.winner = winner->get_string();
    }
    // An empty string from Twitch therefore counts as no winner.
    const bool named = !item.winner.empty();
    // unique returns true when the winner is not among the outcome IDs. So RESOLVED needs a named
    // winner that is one of its own outcomes; any other status must have none, and an ACTIVE
    // prediction naming a winner fails.
    if (item.status == "RESOLVED" ? !named || unique(item.optionIDs, item.winner) : named) {
      return core::Error("prediction winner unavailable");
    }
    item.shown = boost::json::object{
        {"id", item.id},
        {"broadcaster_id", owner},
        {"title", item.title},
        {"status", item.status},
        {"outcomes", std::move(shownOutcomes)},
        {"prediction_window", item.duration},
        {"winning_outcome_id", named ? boost::json::value(item.winner) : nullptr},
        {"created_at", *created},
        {"ended_at", orNull(ended)},
        {"locked_at", orNull(locked)}};
    ids.push_back(item.id);
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<pollInput> decodePollInput(std::string_view body, pollKind kind) {
  // Depth 2 admits the top object and one array of strings.
  auto v = core::ParseJson(body, {.max_bytes = kActionBodyLimit, .max_depth = kActionBodyDepth});
  if (!v || !v->is_object()) return std::nullopt;
  pollInput in;
  // Only type is checked here; ranges, presence and combinations are left to validPollInput and
  // validPredictionInput.
  core::ObjectReader r(*v);
  r.Optional("account", in.account)
      .Optional("channel", in.channel)
      .Optional("broadcasterID", in.broadcasterID)
      .Optional("requestID", in.requestID)
      .Optional("action", in.action)
      .Optional("id", in.id)
      .Optional("title", in.title);
  // The other kind's members keep their defaults, which the validators demand: polls refuse a
  // winnerID and predictions refuse any points.
  if (kind == pollKind::kPoll) {
    r.Optional("choices", in.options)
        .Optional("duration", in.duration)
        .Optional("pointsEnabled", in.pointsEnabled)
        .Optional("points", in.points);
  } else {
    r.Optional("outcomes", in.options)
        .Optional("window", in.duration)
        .Optional("winnerID", in.winnerID);
  }
  // A member of the wrong type fails the whole body.
  if (!r.Finish()) return std::nullopt;
  return in;
}

// Polls accept only CREATE, TERMINATED and ARCHIVED, never with a winner.
bool validPollInput(const pollInput& in) {
  if (!commonInput(in) || !in.winnerID.empty()) return false;
  if (in.action == "CREATE") {
    // The rule pointsOk applies to listings: enabled needs 1 to 1000000, disabled needs exactly 0,
    // so disabled with points 10 is refused.
    const bool points =
        in.pointsEnabled ? in.points >= 1 && in.points <= kMaxPointsPerVote : in.points == 0;
    // A create must not name an existing item.
    return in.id.empty() && pollText(in.title, 60) && distinctOptions(in.options, 5) &&
           in.duration >= 15 && in.duration <= 1800 && points;
  }
  if (in.action == "TERMINATED" || in.action == "ARCHIVED") {
    // Ending a poll names it and carries no points settings.
    return bareChange(in) && !in.pointsEnabled && in.points == 0;
  }
  return false;
}

bool validPredictionInput(const pollInput& in) {
  // Prediction bodies never carry poll points, whatever the action.
  if (!commonInput(in) || in.pointsEnabled || in.points != 0) return false;
  if (in.action == "CREATE") {
    return in.id.empty() && in.winnerID.empty() && pollText(in.title, 45) &&
           distinctOptions(in.options, 10) && in.duration >= 30 && in.duration <= 1800;
  }
  // The winner is checked only for ID shape here; whether it is one of the prediction's outcomes
  // is checked against a fresh listing by allowed in polls.cpp.
  if (in.action == "RESOLVED") return bareChange(in) && validMessageID(in.winnerID);
  if (in.action == "LOCKED" || in.action == "CANCELED") {
    return bareChange(in) && in.winnerID.empty();
  }
  return false;
}

}  // namespace murlow::auth
