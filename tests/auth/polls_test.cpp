// Polls and predictions through their routes: listings checked before they are shown, and
// writes sent only after a fresh listing shows the reviewed state, once per request ID, and
// confirmed by comparing Twitch's answer with the request.
#include "auth/broadcast_fixture.hpp"
#include "support/hostile_json.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;

// Drives the poll and prediction routes end to end through a signed-in browser and a fake Helix
// broadcast. Each test checks the answer's status and error text, and counts through the recorded
// Helix calls how many writes reached Twitch. createPoll and change take a fresh request ID from
// Tools on every call, so resending one built object is what repeats a request; act posts it to
// the route named by kind, and error returns an empty string when the answer has no error member.
// Listings come back only for one's own channel and only when every entry is well formed. Writes
// are refused, answered from a stored result or marked uncertain rather than sent twice. The tests
// mutate one fake's polls list and writeAnswer between steps, so the order of steps within each
// test matters.
std::string error(const Answer& a) {
  auto v = a.Json();
  return v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "";
}

// A valid two-choice poll for the signed-in streamer account 2002 on its own channel. Each call
// takes a new request ID, so two calls are two distinct requests, while reusing the returned
// object repeats one.
boost::json::object createPoll(Tools& t) {
  return {{"account", "2002"},
          {"channel", "streamer"},
          {"broadcasterID", "2002"},
          {"requestID", t.NextRequestID()},
          {"action", "CREATE"},
          {"title", "Which map?"},
          {"choices", boost::json::array{"Dust", "Inferno"}},
          {"duration", 300},
          {"pointsEnabled", true},
          {"points", 100}};
}

// A status change of an existing poll or prediction by id. action is the target status, such as
// TERMINATED, ARCHIVED, LOCKED or RESOLVED.
boost::json::object change(Tools& t, std::string action, std::string id) {
  return {{"account", "2002"},           {"channel", "streamer"},
          {"broadcasterID", "2002"},     {"requestID", t.NextRequestID()},
          {"action", std::move(action)}, {"id", std::move(id)}};
}

// Serializes in and posts it to /api/auth/<kind> through t, so kind alone picks the polls or the
// predictions route.
Task<Answer> act(Tools& t, std::string_view kind, boost::json::object in) {
  std::string target = "/api/auth/" + std::string(kind);
  std::string body = boost::json::serialize(in);
  co_return co_await t.Post(std::move(target), std::move(body));
}

// The listing echoes account, broadcaster ID and channel, and holds the checked polls. A malformed
// entry or a Helix error fails the whole listing, and the query must name exactly one lowercase
// channel.
TEST(Polls, ListingShowsTheCheckedPolls) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    t.fake.polls.push_back(FakeHelixBroadcast::Poll("p1", "2002", "COMPLETED"));
    Answer a = co_await t.Get("/api/auth/polls?channel=streamer");
    CO_ASSERT(a.code == 200);
    auto v = a.Json();
    EXPECT_EQ(v.at("account"), "2002");
    EXPECT_EQ(v.at("broadcasterID"), "2002");
    EXPECT_EQ(v.at("channel"), "streamer");
    EXPECT_EQ(v.at("polls").as_array().size(), 1u);
    EXPECT_EQ(v.at("polls").as_array()[0].at("id"), "p1");
    // back() is the read just made: broadcaster 2002's first 20 polls.
    const auto reads = env.twitch.HelixCalls("/polls", "GET");
    CO_ASSERT(!reads.empty());
    EXPECT_EQ(reads.back().query, "broadcaster_id=2002&first=20");

    // One choice without votes spoils the whole listing.
    auto broken = FakeHelixBroadcast::Poll("p2", "2002", "ACTIVE");
    // Nulling the votes of p2's first choice spoils the listing that also holds p1. The answer is
    // 502 rather than p1 alone.
    broken["choices"].as_array()[0].as_object()["votes"] = nullptr;
    t.fake.polls.push_back(broken);
    Answer bad = co_await t.Get("/api/auth/polls?channel=streamer");
    EXPECT_EQ(bad.code, 502);
    EXPECT_EQ(error(bad), "Twitch poll read unavailable; refresh after checking scope/channel");
    // A scripted Helix 500 comes back as 500 here, unlike the 502 given for a malformed body.
    env.twitch.ScriptHelix("/polls", Reply::Json(500, "{}"));
    Answer failed = co_await t.Get("/api/auth/polls?channel=streamer");
    EXPECT_EQ(failed.code, 500);

    // Only one's own channel, and only well-formed queries.
    Answer theirs = co_await t.Get("/api/auth/polls?channel=viewer");
    EXPECT_EQ(theirs.code, 403);
    EXPECT_EQ(error(theirs),
              "Poll read unavailable; select your own broadcaster channel and grant poll consent");
    // Refused in turn: an extra key, a repeated channel, no query at all, and an uppercase login.
    for (std::string q : {"channel=streamer&x=1", "channel=a&channel=b", "", "channel=A"}) {
      Answer refused = co_await t.Get("/api/auth/polls?" + q);
      EXPECT_EQ(refused.code, 400) << q;
      EXPECT_EQ(error(refused), "Choose a same-origin channel");
    }
  });
}

// A create and an end each send one write, checked against a fresh listing. Every outcome is kept
// under its request ID.
TEST(Polls, CreateAndEndAreSentOnceAndProven) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    boost::json::object create = createPoll(t);
    Answer made = co_await act(t, "polls", create);
    CO_ASSERT(made.code == 200);
    EXPECT_EQ(made.Json().at("sent"), true);
    // The created poll's id is kept to end that poll further down.
    const std::string id(made.Json().at("poll").at("id").as_string());
    const auto posts = env.twitch.HelixCalls("/polls", "POST");
    CO_ASSERT(posts.size() == 1u);
    // points and pointsEnabled become channel_points_per_vote and channel_points_voting_enabled,
    // and choices become title objects. The keys appear in alphabetical order.
    EXPECT_EQ(posts[0].body, R"({"broadcaster_id":"2002","channel_points_per_vote":100,)"
                             R"("channel_points_voting_enabled":true,"choices":[{"title":"Dust"},)"
                             R"({"title":"Inferno"}],"duration":300,"title":"Which map?"})");
    // A repeat is the stored answer; the same ID for another request is refused.
    Answer again = co_await act(t, "polls", create);
    // Compared as raw bodies, so the stored answer must match the first one byte for byte.
    EXPECT_EQ(again.body, made.body);
    // Only the title differs, and that alone makes it a different request under a used ID.
    create["title"] = "Another?";
    Answer reused = co_await act(t, "polls", create);
    EXPECT_EQ(reused.code, 409);
    EXPECT_EQ(error(reused), "Action identifier was already used");

    // A second poll while one is active: refused without a write, and remembered.
    boost::json::object second = createPoll(t);
    // The listing still shows the poll created above as active, so this create is stopped before
    // any POST.
    Answer open = co_await act(t, "polls", second);
    EXPECT_EQ(open.code, 409);
    EXPECT_EQ(error(open), "An active poll already exists; refresh before creating");
    // With the active poll gone, the same request would now pass the check. The stored 409 still
    // comes back, and Helix still saw only one POST.
    t.fake.polls.clear();
    Answer remembered = co_await act(t, "polls", second);
    EXPECT_EQ(remembered.body, open.body);
    EXPECT_EQ(t.Writes("/polls", "POST"), 1u);

    // Listed as ACTIVE under the created id, so TERMINATED matches the reviewed state and one
    // PATCH is sent.
    t.fake.polls.push_back(FakeHelixBroadcast::Poll(id, "2002", "ACTIVE"));
    Answer ended = co_await act(t, "polls", change(t, "TERMINATED", id));
    EXPECT_EQ(ended.code, 200) << ended.body;
    EXPECT_EQ(ended.Json().at("poll").at("status"), "TERMINATED");
    // Ending it again: the fresh listing no longer shows it active.
    Answer stale = co_await act(t, "polls", change(t, "ARCHIVED", id));
    EXPECT_EQ(stale.code, 409);
    EXPECT_EQ(error(stale), "Reviewed active poll changed; refresh and preview again");
    // The only PATCH is the TERMINATED one; the refused ARCHIVED change sent none.
    EXPECT_EQ(t.Writes("/polls", "PATCH"), 1u);
  });
}

// Twitch's answer to a write may be lost, may contradict the request, or may refuse it. The route
// reports each case and remembers it under the request ID, and a failed listing before the write
// stops the write.
TEST(Polls, UnprovenAnswersAreUncertainAndNeverRepeated) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    const std::string uncertain =
        "Poll action outcome uncertain; refresh Twitch state before another action. No "
        "automatic retry";
    // The answer is lost after Twitch created the poll.
    t.fake.writeAnswer = CutShort();
    // CutShort is set before this create, so the POST is made but its answer never arrives whole.
    boost::json::object create = createPoll(t);
    Answer lost = co_await act(t, "polls", create);
    EXPECT_EQ(lost.code, 502);
    // The whole body is checked: status 502, sent false, uncertain true, and a trailing newline.
    EXPECT_EQ(lost.body, R"({"sent":false,"uncertain":true,"error":")" + uncertain + "\"}\n");
    // Resending the same object returns the same body and makes no second POST.
    Answer repeat = co_await act(t, "polls", create);
    EXPECT_EQ(repeat.body, lost.body);
    EXPECT_EQ(t.Writes("/polls", "POST"), 1u);

    // Twitch answers with a poll of another title.
    t.fake.polls.clear();
    auto other = FakeHelixBroadcast::Poll("p9", "2002", "ACTIVE", "Something else");
    t.fake.writeAnswer = Reply::Json(
        200, boost::json::serialize(boost::json::object{{"data", boost::json::array{other}}}));
    // A 200 carrying a poll titled Something else does not match Which map?, so it counts as
    // uncertain rather than sent.
    Answer contradicted = co_await act(t, "polls", createPoll(t));
    EXPECT_EQ(contradicted.code, 502);
    EXPECT_EQ(error(contradicted), uncertain);

    // Twitch refuses: its status, and the refusal is remembered too.
    t.fake.polls.clear();
    // Helix's 403 is passed on with the same status and a fixed text.
    t.fake.writeAnswer = Reply::Json(403, "{}");
    boost::json::object refused = createPoll(t);
    Answer no = co_await act(t, "polls", refused);
    EXPECT_EQ(no.code, 403);
    EXPECT_EQ(error(no),
              "Twitch rejected this poll action; check eligibility, scope or current state");
    Answer noAgain = co_await act(t, "polls", refused);
    EXPECT_EQ(noAgain.body, no.body);

    // The listing before the write fails: nothing is sent.
    env.twitch.ScriptHelix("/polls", Reply::Json(200, R"({"data":[{"id":"x"}]})"));
    Answer unverified = co_await act(t, "polls", createPoll(t));
    EXPECT_EQ(unverified.code, 502);
    EXPECT_EQ(error(unverified), "Could not verify current polls; no write was sent");
    // Three POSTs in all: the lost, the contradicted and the refused create. The unverified one
    // added none.
    EXPECT_EQ(t.Writes("/polls", "POST"), 3u);
  });
}

// Origin, content type, anti-forgery token, body shape, account and channel are each checked
// before any Helix write. A second action too soon after the first gets 429 and is not stored.
TEST(Polls, RequestChecksComeBeforeAnyWrite) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    // One refusal: change edits an otherwise valid call, and status and error are what the route
    // must answer.
    struct Case {
      std::string name;
      std::function<void(Call&)> change;
      int status;
      std::string error;
    } cases[] = {
        {"foreign origin", [](Call& c) { c.header[0].second = "https://evil.example"; }, 403,
         "Invalid request origin"},
        {"text body", [](Call& c) { c.header[1].second = "text/plain"; }, 415, "Expected JSON"},
        {"no anti-forgery token", [](Call& c) { c.header[2].second = "x"; }, 403,
         "Session request rejected"},
        {"unknown key", [](Call& c) { c.body.insert(1, R"("extra":1,)"); }, 400,
         "Invalid poll title, choices, duration, points or identifiers"},
        {"choices differing in case",
         [](Call& c) {
           // Renames Inferno to DUST, so the two choices differ only in case, and the route
           // refuses that pair.
           const std::size_t at = c.body.find("Inferno");
           c.body.replace(at, 7, "DUST");
         },
         400, "Invalid poll title, choices, duration, points or identifiers"},
        {"another account", [](Call& c) { c.body.replace(c.body.find("\"2002\""), 6, "\"1001\""); },
         401, "Account changed"},
        {"another channel", [](Call& c) { c.body.replace(c.body.find("streamer"), 8, "viewer"); },
         403, "Broadcaster identity or poll consent unavailable"},
    };
    for (const Case& c : cases) {
      // Each case moves the clock a second, so the pacing checked at the end never turns these
      // into 429.
      env.clock.Advance(1s);
      Call call{.method = "POST",
                .target = "/api/auth/polls",
                .header = {{"Origin", std::string(kOrigin)},
                           {"Content-Type", "application/json"},
                           {"X-CSRF-Token", t.in.csrf}},
                .body = boost::json::serialize(createPoll(t))};
      // The cases edit headers by position, so they rely on the order Origin, Content-Type,
      // X-CSRF-Token built just above.
      c.change(call);
      Answer a = co_await env.Do(std::move(call), &t.in.browser);
      EXPECT_EQ(a.code, c.status) << c.name << ": " << a.body;
      EXPECT_EQ(error(a), c.error) << c.name;
    }
    // Two actions within a second: the second waits, unremembered.
    boost::json::object first = createPoll(t);
    (void)co_await act(t, "polls", first);
    // Clears the poll that first created, so quick can be held back only by timing, not by an
    // active poll.
    t.fake.polls.clear();
    boost::json::object quick = createPoll(t);
    Call call{.method = "POST",
              .target = "/api/auth/polls",
              .header = {{"Origin", std::string(kOrigin)},
                         {"Content-Type", "application/json"},
                         {"X-CSRF-Token", t.in.csrf}},
              .body = boost::json::serialize(quick)};
    // Sent with no clock move after first.
    Answer fast = co_await env.Do(call, &t.in.browser);
    EXPECT_EQ(fast.code, 429);
    EXPECT_EQ(error(fast), "Wait a moment before another action");
    // The same request ID goes through now, since the 429 left no receipt under it; the POSTs
    // total two.
    Answer later = co_await act(t, "polls", quick);
    EXPECT_EQ(later.code, 200) << later.body;
    EXPECT_EQ(t.Writes("/polls", "POST"), 2u);
  });
}

// A session holding only the read scopes can list polls and predictions. A create is refused as
// lacking consent, with no POST.
TEST(Polls, ReadConsentListsButNeverWrites) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    const TwitchUser user = Streamer({"channel:read:polls", "channel:read:predictions"});
    co_await t.SignIn(user);
    Answer list = co_await t.Get("/api/auth/polls?channel=streamer");
    EXPECT_EQ(list.code, 200) << list.body;
    Answer predictions = co_await t.Get("/api/auth/predictions?channel=streamer");
    EXPECT_EQ(predictions.code, 200) << predictions.body;
    Answer write = co_await act(t, "polls", createPoll(t));
    EXPECT_EQ(write.code, 403);
    EXPECT_EQ(error(write), "Broadcaster identity or poll consent unavailable");
    EXPECT_EQ(t.Writes("/polls", "POST"), 0u);
  });
}

// A prediction is created, locked and resolved, each step checked against a fresh listing. A
// locked prediction blocks another create, and resolving needs an acceptable winner.
TEST(Predictions, TransitionsFollowTheFreshListing) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    boost::json::object create{{"account", "2002"},
                               {"channel", "streamer"},
                               {"broadcasterID", "2002"},
                               {"requestID", t.NextRequestID()},
                               {"action", "CREATE"},
                               {"title", "Win?"},
                               {"outcomes", boost::json::array{"Yes", "No"}},
                               {"window", 120}};
    Answer made = co_await act(t, "predictions", create);
    CO_ASSERT(made.code == 200);
    // window is sent as prediction_window, and the keys appear in alphabetical order.
    EXPECT_EQ(env.twitch.HelixCalls("/predictions", "POST")[0].body,
              R"({"broadcaster_id":"2002","outcomes":[{"title":"Yes"},{"title":"No"}],)"
              R"("prediction_window":120,"title":"Win?"})");
    const std::string id(made.Json().at("prediction").at("id").as_string());

    Answer locked = co_await act(t, "predictions", change(t, "LOCKED", id));
    EXPECT_EQ(locked.code, 200) << locked.body;
    // A new request ID on the same body, so the refusal comes from the locked prediction and not
    // from a reused ID.
    create["requestID"] = t.NextRequestID();
    Answer another = co_await act(t, "predictions", create);
    EXPECT_EQ(another.code, 409);
    EXPECT_EQ(error(another), "An active or locked prediction exists; refresh before creating");

    boost::json::object wrongWinner = change(t, "RESOLVED", id);
    // option-9 is refused with 409 before any PATCH.
    wrongWinner["winnerID"] = "option-9";
    Answer wrong = co_await act(t, "predictions", wrongWinner);
    EXPECT_EQ(wrong.code, 409);
    EXPECT_EQ(error(wrong),
              "Reviewed prediction state or winning outcome changed; refresh and preview again");
    boost::json::object resolve = change(t, "RESOLVED", id);
    // option-2 is accepted and comes back as winning_outcome_id.
    resolve["winnerID"] = "option-2";
    Answer resolved = co_await act(t, "predictions", resolve);
    EXPECT_EQ(resolved.code, 200) << resolved.body;
    EXPECT_EQ(resolved.Json().at("prediction").at("winning_outcome_id"), "option-2");
    // Two PATCHes, the lock and the resolve; the blocked create and the wrong winner sent nothing.
    EXPECT_EQ(t.Writes("/predictions", "PATCH"), 2u);
  });
}

// Every hostile JSON text from the corpus is sent both as a whole body and as the choices or
// outcomes of an otherwise valid create. Each must get 400, and no poll or prediction call reaches
// Helix.
TEST(PollActions, HostileJsonIsRefusedWithoutAWrite) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Tools t(env);
    co_await t.SignIn();
    const auto texts = murlow::testing::HostileJsonTexts(MURLOW_CORPORA_DIR);
    // An empty or missing corpus would let the loop pass without testing anything.
    EXPECT_GT(texts.size(), 200u);
    std::vector<std::string> accepted;
    for (std::string_view kind : {"polls", "predictions"}) {
      const std::string member = kind == "polls" ? "choices" : "outcomes";
      for (const auto& [name, text] : texts) {
        for (bool whole : {true, false}) {
          // When whole is false, the text sits in the list member after valid identifiers, so the
          // check must reach that member to refuse it.
          const std::string body =
              whole ? text
                    : R"({"account":"2002","channel":"streamer","broadcasterID":"2002",)"
                      R"("requestID":"hostile-000000001","action":"CREATE",")" +
                          member + "\":" + text + "}";
          Call call{.method = "POST",
                    .target = "/api/auth/" + std::string(kind),
                    .header = {{"Origin", std::string(kOrigin)},
                               {"Content-Type", "application/json"},
                               {"X-CSRF-Token", t.in.csrf}},
                    .body = body};
          Answer a = co_await env.Do(std::move(call), &t.in.browser);
          // Failures are gathered as name: code, so the single comparison below lists every text
          // that was accepted.
          if (a.code != 400) accepted.push_back(name + ": " + std::to_string(a.code));
        }
      }
    }
    EXPECT_EQ(accepted, std::vector<std::string>{});
    EXPECT_EQ(t.Writes("/polls", "") + t.Writes("/predictions", ""), 0u);
  });
}

}  // namespace
}  // namespace murlow::auth::testing
