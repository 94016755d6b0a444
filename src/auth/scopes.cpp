/*
 * Builds the OAuth scope string requested at sign-in from consent query parameters, and carries
 * already granted optional scopes into a space-separated scope string. ConsentScopes starts from
 * kBaseScopes and appends the scopes of each consent group whose parameter is present, refusing
 * any value a group does not list. HasWord tests whole space-separated words in such a string,
 * while HasScope tests a list of granted scopes. KeepGrantedScopes appends the listed optional
 * scopes that were granted but are not yet in the string.
 */
#include "auth/scopes.hpp"

#include <algorithm>

#include "auth/session.hpp"

namespace murlow::auth {

namespace {

struct consentGroup {
  std::string_view parameter;
  // Each accepted value and the scopes it appends.
  std::vector<std::pair<std::string_view, std::string_view>> values;
  // Returned as the error when the parameter carries a value that is not listed.
  const char* refusal;
};

const std::array<consentGroup, 9>& consentGroups() {
  // Built once, on the first call. The order of the groups sets the order of the appended scopes.
  static const std::array<consentGroup, 9> groups = {{
      {"broadcast",
       {{"manage", "channel:manage:broadcast clips:edit channel:edit:commercial"}},
       "Invalid broadcaster consent"},
      {"predictions", {{"manage", "channel:manage:predictions"}}, "Invalid prediction consent"},
      {"polls", {{"manage", "channel:manage:polls"}}, "Invalid poll consent"},
      {"suspicious",
       {{"read", "moderator:read:suspicious_users moderator:manage:suspicious_users"}},
       "Invalid suspicious-user consent"},
      {"feedback", {{"read", "user:read:chat"}}, "Invalid own-message feedback consent"},
      {"context", {{"read", "user:read:chat"}}, "Invalid public context consent"},
      {"automod", {{"read", "moderator:manage:automod"}}, "Invalid AutoMod consent"},
      {"moderation", {{"read", "user:read:moderated_channels"}}, "Invalid moderation consent"},
      {"discovery",
       {{"follows", "user:read:follows"}, {"chatters", "moderator:read:chatters"}},
       "Invalid discovery consent"},
  }};
  return groups;
}

constexpr std::array<std::string_view, 12> kKeptScopes = {"user:read:follows",
                                                          "moderator:read:chatters",
                                                          "user:read:moderated_channels",
                                                          "moderator:manage:automod",
                                                          "user:read:chat",
                                                          "moderator:read:suspicious_users",
                                                          "moderator:manage:suspicious_users",
                                                          "channel:manage:polls",
                                                          "channel:manage:predictions",
                                                          "channel:manage:broadcast",
                                                          "clips:edit",
                                                          "channel:edit:commercial"};

}  // namespace

bool HasWord(std::string_view text, std::string_view word) {
  // Compares whole words split on single spaces. In "user:read:chat clips:edit", "clips:edit"
  // matches on the second word, while "user:read" matches nothing. Empty text gives false.
  while (!text.empty()) {
    std::size_t end = text.find(' ');
    if (text.substr(0, end) == word) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

bool HasScope(const std::vector<std::string>& scopes, std::string_view scope) {
  return std::find(scopes.begin(), scopes.end(), scope) != scopes.end();
}

core::Result<std::string> ConsentScopes(const net::QueryValues& query) {
  std::string scopes(kBaseScopes);
  for (const consentGroup& group : consentGroups()) {
    std::string_view value = query.Get(group.parameter);
    // An absent or empty parameter adds nothing. For example, broadcast=manage appends three
    // scopes, and discovery=chatters appends moderator:read:chatters.
    if (value.empty()) continue;
    auto match = std::find_if(group.values.begin(), group.values.end(),
                              [&](const auto& accepted) { return accepted.first == value; });
    if (match == group.values.end()) return core::Error(group.refusal);
    // "feedback" and "context" both ask for user:read:chat; it is requested once.
    if (group.parameter == "context" && HasWord(scopes, match->second)) continue;
    scopes += ' ';
    scopes += match->second;
  }
  return scopes;
}

void KeepGrantedScopes(std::string& scopes, const std::vector<std::string>& granted) {
  // Only these twelve scopes are carried over, in this order, and a scope already in the string is
  // never added twice.
  for (std::string_view scope : kKeptScopes) {
    if (HasScope(granted, scope) && !HasWord(scopes, scope)) {
      scopes += ' ';
      scopes += scope;
    }
  }
}

}  // namespace murlow::auth
