// FakeHelixBroadcast: the Helix endpoints of the broadcaster and moderator tools, installed on
// a FakeTwitchApi. A small model of channels (title, category, live stream), categories,
// markers, commercials, clips, polls and predictions answers as Twitch does when it accepts a
// request; followed channels, live follows, chatters, moderated channels and account emotes
// are generated lists served in pages. Misbehaviour is scripted on the FakeTwitchApi itself
// (ScriptHelix: contradicting, malformed, 429 with a reset time, 500, slow or cut answers),
// and its request log (HelixCalls) shows which writes reached Twitch.
//
// The generators are also the largest answers the account service accepts, for benchmarks.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_twitch_api.hpp"

namespace murlow::testing {

struct FakeChannel {
  std::string id;
  std::string login;
  std::string title{};
  std::string gameID{};
  bool live = false;
  std::string streamID = "40001";
};

class FakeHelixBroadcast {
 public:
  // Installs the handlers; `twitch` must outlive this object's use.
  explicit FakeHelixBroadcast(FakeTwitchApi& twitch);

  void SetChannel(FakeChannel channel) { channels_[channel.id] = std::move(channel); }
  FakeChannel& Channel(const std::string& id) { return channels_.at(id); }
  // Categories the search and the game read know, by ID.
  void AddGame(std::string id, std::string name) { games_[std::move(id)] = std::move(name); }
  // Answers the next write of the model instead of its own answer (a lost or contradicting
  // answer); the change itself is still made unless `applyWrites` is false.
  std::optional<Reply> writeAnswer;
  bool applyWrites = true;
  // Called on every clip listing, before it is answered (a test moves its clock here).
  std::function<void()> onClipPoll;
  // Polls a clip answers "not listed yet" before it appears.
  int clipHiddenPolls = 0;
  // The creator a listed clip names; the broadcaster when empty.
  std::string clipCreator;
  int commercialRetryAfter = 480;
  // Polls and predictions already on the channel, as Twitch lists them.
  std::vector<boost::json::object> polls;
  std::vector<boost::json::object> predictions;
  // Channels the signed-in account moderates, served 100 a page (or `first`).
  std::vector<std::string> moderated;
  bool shieldActive = false;
  boost::json::object chatSettings;
  // Bans by target user ID: the "expires_at" Twitch gives ("" for a permanent ban).
  std::map<std::string, std::string> bans;
  // How many entries the followed, live and chatter lists hold; pages of `first`.
  int followed = 0;
  int emoteCount = 0;

  // A poll as Twitch lists it, with two choices.
  static boost::json::object Poll(std::string id, std::string broadcaster, std::string status,
                                  std::string title = "Which map?");
  static boost::json::object Prediction(std::string id, std::string broadcaster, std::string status,
                                        std::string title = "Win?");
  // Pages as Twitch answers them: `count` entries from `start`, and a cursor when more follow.
  static std::string FollowedPage(int start, int count, int total);
  static std::string LivePage(int start, int count, int total);
  static std::string ModeratedPage(const std::vector<std::string>& ids, std::string cursor);
  static std::string EmotePage(int count, std::string cursor = "");

 private:
  Reply channelsAnswer(const ScriptRequest& request);
  Reply pollsAnswer(const ScriptRequest& request, bool prediction);
  // Installs `answer` at `path`, with writes going through writeAnswer and applyWrites.
  void handle(std::string path, std::function<Reply(const ScriptRequest&)> answer);

  FakeTwitchApi& twitch_;
  std::map<std::string, FakeChannel> channels_;
  std::map<std::string, std::string> games_;
  std::map<std::string, std::string> clips_;  // clip ID to broadcaster
  int minted_ = 0;
};

}  // namespace murlow::testing
