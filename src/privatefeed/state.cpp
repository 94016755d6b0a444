#include "privatefeed/state.hpp"

#include "core/random.hpp"

namespace murlow::privatefeed {

namespace {

constexpr std::array<KindInfo, 4> kKinds{{
    {"automod",
     "/api/auth/automod/events",
     "moderator:manage:automod",
     {"automod.message.hold", "automod.message.update"},
     "2",
     "moderator_user_id",
     "tavvik-private-automod",
     "Connecting private AutoMod; earlier held messages are unavailable",
     "Live private AutoMod (100 rows / 15 minutes); earlier private events are unavailable"},
    {"suspicious",
     "/api/auth/suspicious/events",
     "moderator:read:suspicious_users",
     {"channel.suspicious_user.message", "channel.suspicious_user.update"},
     "1",
     "moderator_user_id",
     "tavvik-private-suspicious",
     "Connecting private AutoMod; earlier held messages are unavailable",
     "Live private suspicious-user signals (100 users / 15 minutes); earlier/missing signals "
     "unavailable"},
    {"user-holds",
     "/api/auth/user-holds/events",
     "user:read:chat",
     {"channel.chat.user_message_hold", "channel.chat.user_message_update"},
     "1",
     "user_id",
     "tavvik-private-user-holds",
     "Connecting own-message feedback; earlier private events unavailable",
     "Live own-message feedback (100 rows / 15 minutes); earlier feedback unavailable"},
    {"chat-context",
     "/api/auth/chat-context/events",
     "user:read:chat",
     {"channel.chat.message", "channel.chat.notification"},
     "1",
     "user_id",
     "tavvik-public-context",
     "Connecting public context; earlier supplemental metadata unavailable",
     "Live public context (latest 100 relevant messages / 15 minutes, snapshots every two "
     "seconds); bodies excluded"},
}};

}  // namespace

const KindInfo& Info(Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)];
}

autoModState::autoModState(std::string account, std::string channel, std::string broadcaster,
                           std::string epoch, Time now)
    : account(std::move(account)),
      channel(std::move(channel)),
      broadcaster(std::move(broadcaster)),
      epoch(std::move(epoch)),
      detail(Info(Kind::kAutoMod).connecting),
      floor(now) {}

void autoModState::invalidate(std::string_view why) {
  active = false;
  terminal = true;
  detail = why;
  rows.clear();
}

bool autoModState::observe(std::string_view, Time) {
  return false;
}
void autoModState::prune(Time) {}
std::string autoModState::snapshot(Time) {
  return "{}";
}
core::Result<autoModRow> autoModState::begin(std::string_view, std::string_view, std::string_view,
                                             std::string_view, std::string_view, Time) {
  return core::Error("held message changed or is unavailable; reconnect/review before deciding");
}
void autoModState::finish(std::string_view, std::string_view, Outcome) {}

void State::invalidate(std::string_view why) {
  common_.invalidate(why);
  clear();
}

ReconnectID State::noteReconnect(std::string_view) {
  return ReconnectID::kInvalid;
}

namespace {
class stubState : public State {
 public:
  stubState(Kind kind, autoModState common) : State(kind, std::move(common)) {}
  bool observe(std::string_view, Time) override { return false; }
  std::string snapshot(Time) override { return "{}"; }
};
}  // namespace

std::unique_ptr<State> State::New(Kind kind, std::string account, std::string channel,
                                  std::string broadcaster, std::string epoch, Time now) {
  return std::make_unique<stubState>(
      kind, autoModState(std::move(account), std::move(channel), std::move(broadcaster),
                         std::move(epoch), now));
}

std::string Unavailable(Kind, std::string_view, std::string_view, std::string_view,
                        std::string_view) {
  return "{}";
}

}  // namespace murlow::privatefeed
