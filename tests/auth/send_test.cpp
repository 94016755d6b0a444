// The chat send route: refusals before any lock or Twitch call, receipts of request IDs,
// spacing and one send at a time per session, and every outcome of Twitch's answers.
#include <fmt/core.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "auth/fixture.hpp"

namespace murlow::auth::testing {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Default request ID for input(). Numbered IDs elsewhere are built with
// fmt::format("request-{:010}", n), and n = 1 gives exactly this string. A test's first numbered
// send therefore shares an ID with any earlier default send in the same session.
constexpr std::string_view kRequestID = "request-0000000001";

// Channel owner that signedIn registers with the fake Twitch. The /users lookup for login
// "streamer" then resolves to ID 2002, which is the broadcaster_id the posted bodies carry.
TwitchUser streamer() {
  return {.id = "2002", .login = "streamer"};
}

// Builds a send body from `extra` plus the three required keys. message and requestID always
// overwrite whatever `extra` holds. For example, input("hi") gives an object with channel
// "streamer", message "hi" and requestID kRequestID, and with {{"replyID", "x"}} the same object
// also carries replyID.
std::string input(std::string message, std::string requestID = std::string(kRequestID),
                  boost::json::object extra = {}) {
  // Keeps a caller-supplied channel, such as "Streamer" in the upper-case case. Otherwise it falls
  // back to the login of streamer().
  extra["channel"] = extra.contains("channel") ? extra["channel"] : "streamer";
  extra["message"] = std::move(message);
  extra["requestID"] = std::move(requestID);
  return boost::json::serialize(extra);
}

// Headers go in a fixed order: Origin at index 0, Content-Type at index 1, and the session's CSRF
// token last. Tests forge requests by editing header[0], header[1] or back(), so reordering these
// breaks those cases silently.
Call sendCall(const SignedIn& in, std::string body) {
  return Call{.method = "POST",
              .target = "/api/chat/send",
              .header = {{"Origin", std::string(kOrigin)},
                         {"Content-Type", "application/json"},
                         {"X-CSRF-Token", in.csrf}},
              .body = std::move(body)};
}

// Expected refusal body, compared byte for byte, trailing newline included. For example,
// refusal("x", true) yields {"sent":false,"error":"x","uncertain":true} followed by a newline.
std::string refusal(std::string_view error, bool uncertain = false) {
  return R"({"sent":false,"error":")" + std::string(error) + "\"" +
         (uncertain ? R"(,"uncertain":true)" : "") + "}\n";
}

// Pairs the environment with one signed-in browser, so every Send carries that session's cookie
// and CSRF token.
struct Sender {
  Env& env;
  SignedIn in;

  // `within` lets a test end the request from outside by cancelling its scope. A null `within`
  // leaves that to env.Do.
  Task<Answer> Send(std::string body, const core::Scope* within = nullptr) {
    co_return co_await env.Do(sendCall(in, std::move(body)), &in.browser, within);
  }
  // Counts every POST to Helix /chat/messages recorded so far, including ones Twitch refused.
  // Tests compare it before and after a send.
  std::size_t Posts() const { return env.twitch.HelixCalls("/chat/messages", "POST").size(); }
};

// The status of one send; an expectation reads it apart from the await.
Task<int> code(Sender& s, std::string body) {
  Answer a = co_await s.Send(std::move(body));
  co_return a.code;
}

// Registers the channel before signing in, so the lookups of later sends find it. Viewer() is the
// sender, whose ID the expected posts show as 1001.
Task<Sender> signedIn(Env& env) {
  env.twitch.AddUser(streamer());
  SignedIn in = co_await env.SignIn(Viewer());
  co_return Sender{env, std::move(in)};
}

TEST(ChatSend, PostsMessagesAndRepliesAsTyped) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // Leading and trailing spaces and angle brackets are in the message to show that the text is
    // neither trimmed nor escaped on its way to Twitch.
    Answer plain = co_await s.Send(input("  hello <chat>  "));
    EXPECT_EQ(plain.code, 200) << plain.body;
    EXPECT_EQ(plain.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(plain.header.Get("Cache-Control"), "no-store");
    auto json = plain.Json().as_object();
    // The success body has exactly two keys, sent and messageID, and nothing else.
    EXPECT_EQ(json.size(), 2u) << plain.body;
    EXPECT_TRUE(json.at("sent").as_bool());
    EXPECT_TRUE(std::string_view(json.at("messageID").as_string()).starts_with("msg"));

    // Sends of one session are spaced one second apart. Without this advance the second send would
    // be answered 429.
    env.clock.Advance(1s);
    // A fresh request ID is needed, because reusing kRequestID with another message would be
    // refused 409. The replyID key becomes reply_parent_message_id in the post.
    const std::string withReply =
        input("@someone yes", "request-0000000002", {{"replyID", "parent-1"}});
    Answer reply = co_await s.Send(withReply);
    EXPECT_EQ(reply.code, 200) << reply.body;

    auto posts = env.twitch.HelixCalls("/chat/messages", "POST");
    CO_ASSERT(posts.size() == 2);
    // The lookup named the channel; the text goes out exactly as typed.
    EXPECT_EQ(env.twitch.HelixCalls("/users").front().query, "login=streamer");
    // Compared as parsed JSON, so key order in the outgoing body does not matter. The key set
    // itself must match exactly: the first post has no reply key.
    EXPECT_EQ(boost::json::parse(posts[0].body),
              boost::json::parse(
                  R"({"broadcaster_id":"2002","sender_id":"1001","message":"  hello <chat>  "})"));
    EXPECT_EQ(boost::json::parse(posts[1].body),
              boost::json::parse(R"({"broadcaster_id":"2002","sender_id":"1001",
                  "message":"@someone yes","reply_parent_message_id":"parent-1"})"));
  });
}

// Malformed requests are refused before the session's lock and cost no Twitch call: the test
// holds the lock throughout, and a request that waited for it would run out of time instead.
TEST(ChatSend, RefusesMalformedRequestsWithoutLockOrTwitchCall) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // Holds the session's mutex for the whole table. Any case that reached the lock would block
    // until its 2s scope ran out, rather than produce the expected refusal.
    auto held = env.SessionOf(s.in.browser)->mu.TryLock();
    CO_ASSERT(held);
    // Baseline of every Helix call. The check after the table shows that no refusal, including the
    // anonymous one, reached Twitch.
    const std::size_t helixBefore = env.twitch.Count(TwitchEndpoint::kHelix);
    const std::string ids = "Invalid channel or message identifier";
    const std::string review = "Invalid broadcaster review context";
    const std::string identity = "Invalid expected moderation identity";
    const std::string invalid = "Invalid message request";
    const std::string text = "Use 1–500 characters without line breaks or control characters";
    // Pads a valid body with trailing spaces, which are JSON whitespace, up to exactly `size`
    // bytes. padded(8193) is one byte over the largest body that later passes, padded(8192).
    // `size` must be at least the unpadded length.
    auto padded = [](std::size_t size) {
      std::string b = input("hi");
      return b + std::string(size - b.size(), ' ');
    };
    std::string longest;
    // 500 copies of U+00E9. That is 1000 bytes in UTF-8 but 500 characters, so it sits exactly at
    // the character limit. Adding "a" makes the 501-character case.
    for (int i = 0; i < 500; ++i) longest += "\u00e9";
    struct Case {
      std::string what;
      Call call;
      int code;
      std::string error;
    };
    auto body = [&](std::string b) { return sendCall(s.in, std::move(b)); };
    auto with = [&](boost::json::object extra) {
      return body(input("hi", "request-0000000001", extra));
    };
    // Header[0] is Origin in sendCall's order.
    Call foreign = body(input("hi"));
    foreign.header[0].second = "https://evil.example";
    // The added Host header is treated as the request's host, which no longer matches the origin.
    Call wrongHost = body(input("hi"));
    wrongHost.header.emplace_back("Host", "evil.example");
    // Header[1] is Content-Type.
    Call text_plain = body(input("hi"));
    text_plain.header[1].second = "text/plain";
    // Each case expects a specific status and error text. The order of checks is visible in the
    // table: origin and host first, then content type, then body shape (size, keys, types,
    // encoding), then identifiers, then message text, then slash commands.
    std::vector<Case> cases = {
        {"foreign origin", foreign, 403, "Invalid request origin"},
        {"foreign host", wrongHost, 403, "Invalid request origin"},
        {"not JSON", text_plain, 415, "Expected a JSON message"},
        {"8193 bytes", body(padded(8193)), 400, invalid},
        {"extra key", with({{"color", "red"}}), 400, invalid},
        {"two objects", body(input("hi") + input("hi")), 400, invalid},
        {"an array", body("[" + input("hi") + "]"), 400, invalid},
        {"a number for a text", with({{"replyID", 5}}), 400, invalid},
        {"lone surrogate",
         body(R"({"channel":"streamer","message":"\ud800","requestID":"request-0000000001"})"), 400,
         invalid},
        {"no channel", body(R"({"message":"hi","requestID":"request-0000000001"})"), 400, ids},
        {"upper-case channel", with({{"channel", "Streamer"}}), 400, ids},
        {"short request ID", body(input("hi", "short")), 400, ids},
        {"reply ID with a space", with({{"replyID", "a b"}}), 400, ids},
        {"stream ID", with({{"expectedStreamID", "a/b"}}), 400, review},
        {"broadcast revision", with({{"expectedBroadcastRevision", "short"}}), 400, review},
        {"broadcaster ID", with({{"expectedBroadcasterID", "12a"}}), 400, identity},
        {"target ID", with({{"expectedTargetID", std::string(31, '1')}}), 400, identity},
        {"501 characters", body(input(longest + "a")), 400, text},
        {"line feed", body(input("a\nb")), 400, text},
        {"tab", body(input("a\tb")), 400, text},
        {"next line", body(input("a\u0085b")), 400, text},
        {"only spaces", body(input("   ")), 400, text},
        {"empty", body(input("")), 400, text},
        {"timeout without user", body(input("/timeout")), 400, "specify a Twitch username"},
        {".w", body(input(".W friend hi")), 400,
         "unsupported slash command; open Help for supported commands"},
        {"/whisper", body(input("  /whisper friend hi")), 400,
         "unsupported slash command; open Help for supported commands"},
    };
    // A fresh 2s scope for each case bounds how long a case that wrongly waited for the held lock
    // could stall the test.
    for (Case& c : cases) {
      core::Scope within = env.scope.WithTimeout(2s);
      Answer a = co_await env.Do(std::move(c.call), &s.in.browser, &within);
      EXPECT_EQ(a.code, c.code) << c.what;
      EXPECT_EQ(a.body, refusal(c.error)) << c.what;
    }
    // Sent without a browser, so no session cookie is present. The refusal is 401, not a CSRF or
    // origin 403.
    Call anonymous = body(input("hi"));
    Answer a = co_await env.Do(anonymous);
    EXPECT_EQ(a.code, 401);
    EXPECT_EQ(a.body, refusal("Log in with Twitch to send messages"));
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kHelix), helixBefore);

    // The longest message in a multi-byte script and the longest body pass.
    held->Unlock();
    // With the lock released, the 500-character multi-byte message is accepted and posted.
    Answer longestSent = co_await s.Send(input(longest));
    EXPECT_EQ(longestSent.code, 200) << longestSent.body;
    env.clock.Advance(1s);
    // The 8192-byte body reuses kRequestID with message "hi", while the receipt now holds that ID
    // for the accented message. The 409 therefore shows the body passed the size and shape checks
    // and reached the receipt check.
    Answer largest = co_await s.Send(padded(8192));
    EXPECT_EQ(largest.code, 409) << largest.body;
  });
}

// A forged send from another site or with another session's token changes nothing.
TEST(ChatSend, RefusesForgedSends) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // A second signed-in account, so a valid CSRF token from another session is available to forge
    // with.
    const TwitchUser otherUser{.id = "3003", .login = "other"};
    SignedIn other = co_await env.SignIn(otherUser);
    Call noToken = sendCall(s.in, input("hi"));
    // Removes the last header, which is the X-CSRF-Token.
    noToken.header.pop_back();
    Call othersToken = sendCall(s.in, input("hi"));
    // A well-formed token, but one that belongs to the other session.
    othersToken.header.back().second = other.csrf;
    const std::vector<Call> forged = {noToken, othersToken};
    for (const Call& call : forged) {
      Answer a = co_await env.Do(call, &s.in.browser);
      EXPECT_EQ(a.code, 403);
      EXPECT_EQ(a.body, refusal("Session request rejected; reload and try again"));
    }
    // The other browser's cookie with this one's token.
    Answer swapped = co_await env.Do(sendCall(s.in, input("hi")), &other.browser);
    EXPECT_EQ(swapped.code, 403);
    EXPECT_EQ(s.Posts(), 0u);
    // Refused sends leave no receipt: the same request ID still sends.
    Answer sent = co_await s.Send(input("hi"));
    EXPECT_EQ(sent.code, 200) << sent.body;
    EXPECT_EQ(s.Posts(), 1u);
  });
}

TEST(ChatSend, AnswersARepeatedRequestFromItsReceipt) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    Answer first = co_await s.Send(input("hello"));
    EXPECT_EQ(first.code, 200);
    // Within the second: a repeat is answered without spacing and without Twitch.
    const std::size_t helixBefore = env.twitch.Count(TwitchEndpoint::kHelix);
    // No clock advance, so a new send would be spaced out with 429. The identical code and body,
    // with no new Helix call, show the answer comes from the stored receipt.
    Answer again = co_await s.Send(input("hello"));
    EXPECT_EQ(again.code, first.code);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kHelix), helixBefore);
    // Same request ID with different text is refused 409 instead of being replayed or sent.
    Answer changed = co_await s.Send(input("hello!"));
    EXPECT_EQ(changed.code, 409);
    EXPECT_EQ(changed.body, refusal("Request identifier was already used for another message"));
    // Same ID and same text but with a reply target. The receipt also pins the reply target, so
    // this is refused 409 too.
    const std::string asReply = input("hello", std::string(kRequestID), {{"replyID", "x"}});
    Answer pinned = co_await s.Send(asReply);
    EXPECT_EQ(pinned.code, 409);
    EXPECT_EQ(s.Posts(), 1u);
  });
}

TEST(ChatSend, SpacesSendsOneSecondApart) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    struct Step {
      // Times add up step by step: 0, 300ms, 999ms, 1000ms, 1999ms and 2000ms after the first
      // send.
      std::chrono::milliseconds after;  // since the step before
      int request;
      std::optional<Reply> post;
      int code;
    } steps[] = {
        {0ms, 1, {}, 200},
        {300ms, 2, {}, 429},
        {699ms, 2, {}, 429},
        // Spacing counts from every send that passed its checks, also one Twitch refused.
        {1ms, 2, Reply::Json(403, "{}"), 403},
        {999ms, 3, {}, 429},
        {1ms, 3, {}, 200},
    };
    for (const Step& step : steps) {
      env.clock.Advance(step.after);
      // Only the step that scripts a reply changes Twitch's answer. The other steps get the fake's
      // default successful post.
      if (step.post) env.twitch.ScriptHelix("/chat/messages", *step.post);
      // Request 2 is retried under the same ID after its 429s and still reaches Twitch, which
      // shows that spacing refusals leave no receipt.
      const std::string body =
          input(fmt::format("m{}", step.request), fmt::format("request-{:010}", step.request));
      Answer a = co_await s.Send(body);
      EXPECT_EQ(a.code, step.code) << "request " << step.request;
      if (step.code == 429) {
        // Spacing refusals carry Retry-After of one second along with the fixed error body.
        EXPECT_EQ(a.header.Get("Retry-After"), "1");
        EXPECT_EQ(a.body, refusal("Wait a moment before sending again"));
      }
    }
    EXPECT_EQ(s.Posts(), 3u);
  });
}

TEST(ChatSend, KeepsTheLatest32Receipts) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    auto id = [](int i) { return fmt::format("request-{:010}", i); };
    // 33 sends, each one second apart so spacing never refuses, leave one more successful request
    // ID than the receipts can hold.
    for (int i = 1; i <= 33; ++i) {
      env.clock.Advance(1s);
      const int sent = co_await code(s, input("m" + std::to_string(i), id(i)));
      CO_ASSERT(sent == 200);
    }
    env.clock.Advance(1s);
    // The second is still remembered; the first was pushed out and sends again.
    const int second = co_await code(s, input("m2", id(2)));
    EXPECT_EQ(second, 200);
    EXPECT_EQ(s.Posts(), 33u);
    // ID 1 was the oldest and was dropped, so the same request now reaches Twitch again and the
    // count rises to 34.
    const int first = co_await code(s, input("m1", id(1)));
    EXPECT_EQ(first, 200);
    EXPECT_EQ(s.Posts(), 34u);
  });
}

// Every answer of Twitch's two calls, and the receipt it leaves: a retry gets the same answer
// and Twitch is not asked again.
TEST(ChatSend, ReportsTwitchAnswersHonestly) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    const std::string unconfirmed =
        "Delivery could not be confirmed; check chat before sending again";
    // The post is read by the fake Twitch and then the connection is dropped without an answer.
    // The message may have gone out.
    const Reply dropped{.stall = Reply::Stall::kDrop};
    struct Case {
      std::string what;
      // The other Helix call is left to answer normally.
      std::string path;  // the Helix path that misbehaves
      Reply reply;
      int code;
      std::string error;
      bool uncertain;
      // Whether the post reached Twitch. It is false for every lookup failure, because no post
      // follows a failed lookup.
      bool posted;
    } cases[] = {
        {"lookup cut short", "/users", CutShort(), 502,
         "Could not look up channel; message was not sent", false, false},
        {"lookup 503", "/users", Reply::Json(503, "{}"), 502,
         "Channel lookup unavailable; message was not sent", false, false},
        {"lookup 429", "/users", Reply::Json(429, "{}"), 429,
         "Twitch rate limit reached; wait before trying again", false, false},
        {"lookup names another login", "/users",
         Reply::Json(200, R"({"data":[{"id":"2002","login":"streamer2"}]})"), 404,
         "Channel not found; message was not sent", false, false},
        {"lookup with a non-numeric ID", "/users",
         Reply::Json(200, R"({"data":[{"id":"x","login":"streamer"}]})"), 404,
         "Channel not found; message was not sent", false, false},
        {"lookup finds two", "/users",
         Reply::Json(200,
                     R"({"data":[{"id":"2","login":"streamer"},{"id":"2","login":"streamer"}]})"),
         404, "Channel not found; message was not sent", false, false},
        {"post 503", "/chat/messages", Reply::Json(503, "{}"), 502, unconfirmed, true, true},
        {"post 302", "/chat/messages", Reply::Redirect(302, "/elsewhere"), 502, unconfirmed, true,
         true},
        {"post dropped after it was read", "/chat/messages", dropped, 502, unconfirmed, true, true},
        {"post 429", "/chat/messages", Reply::Json(429, "{}"), 429,
         "Twitch rate limit reached; wait before trying again", false, true},
        {"post 400", "/chat/messages", Reply::Json(400, "{}"), 422,
         "Twitch rejected the message; check its text and reply target", false, true},
        {"post 422", "/chat/messages", Reply::Json(422, "{}"), 422,
         "Twitch rejected the message; check its text and reply target", false, true},
        {"post 403", "/chat/messages", Reply::Json(403, "{}"), 403,
         "Twitch does not permit you to send in this channel", false, true},
        {"not sent", "/chat/messages",
         Reply::Json(200,
                     R"({"data":[{"message_id":"","is_sent":false,"drop_reason":{"code":"x"}}]})"),
         422, "Twitch did not send the message; check channel chat restrictions", false, true},
        {"malformed JSON", "/chat/messages", Reply::Json(200, R"({"data":[{"message_id":"a",)"),
         502, unconfirmed, true, true},
        {"two entries", "/chat/messages",
         Reply::Json(
             200,
             R"({"data":[{"message_id":"a","is_sent":true},{"message_id":"b","is_sent":true}]})"),
         502, unconfirmed, true, true},
        {"no is_sent", "/chat/messages", Reply::Json(200, R"({"data":[{"message_id":"a"}]})"), 502,
         unconfirmed, true, true},
        {"a drop reason that is no object", "/chat/messages",
         Reply::Json(200, R"({"data":[{"message_id":"a","is_sent":true,"drop_reason":"x"}]})"), 502,
         unconfirmed, true, true},
        {"malformed message ID", "/chat/messages",
         Reply::Json(200, R"({"data":[{"message_id":"a b","is_sent":true}]})"), 502, unconfirmed,
         true, true},
    };
    // Numbers request IDs from 1. Every case needs its own ID, or it would be answered from the
    // previous case's receipt.
    int n = 0;
    for (Case& c : cases) {
      // Keeps each first attempt clear of spacing left by the previous case's send.
      env.clock.Advance(1s);
      env.twitch.ScriptHelix(c.path, c.reply);
      const std::string body = input("hi", fmt::format("request-{:010}", ++n));
      const std::size_t posts = s.Posts();
      Answer a = co_await s.Send(body);
      EXPECT_EQ(a.code, c.code) << c.what;
      EXPECT_EQ(a.body, refusal(c.error, c.uncertain)) << c.what;
      // Checks that a post happened exactly when the case says Twitch was asked to post.
      EXPECT_EQ(s.Posts(), posts + (c.posted ? 1 : 0)) << c.what;
      const std::size_t helixBefore = env.twitch.Count(TwitchEndpoint::kHelix);
      // The retry is a second later, so spacing cannot explain the missing Helix call. Even lookup
      // failures leave a receipt that answers the retry.
      env.clock.Advance(1s);
      Answer retry = co_await s.Send(body);
      EXPECT_EQ(retry.code, a.code) << c.what;
      EXPECT_EQ(retry.body, a.body) << c.what;
      EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kHelix), helixBefore) << c.what;
    }
  });
}

// The browser's connection drops while Twitch is still answering the post: the outcome is
// kept, and the browser's retry with the same request ID gets it without a second post.
TEST(ChatSend, ALostAnswerIsReplayedNotResent) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // Child scope standing for the browser's connection. Cancelling it ends only this request.
    core::Scope connection = env.scope.Child();
    // Twitch receives the post, the handler cancels the browser's connection at once, and the
    // answer is delayed 5s. The browser is gone before any outcome exists.
    env.twitch.HandleHelix("/chat/messages", [&](const ScriptRequest&) {
      connection.Cancel();
      return Reply{
          .status = 200, .body = R"({"data":[{"message_id":"m1","is_sent":true}]})", .delay = 5s};
    });
    // The post went out, but the outcome came too late for this request, so the answer is the
    // uncertain 502.
    Answer lost = co_await s.Send(input("hello"), &connection);
    EXPECT_EQ(lost.code, 502);
    EXPECT_EQ(lost.body,
              refusal("Delivery could not be confirmed; check chat before sending again", true));
    // The retry has no scope and no clock advance. It gets the stored uncertain outcome rather
    // than a second post.
    Answer retry = co_await s.Send(input("hello"));
    EXPECT_EQ(retry.code, 502);
    EXPECT_EQ(retry.body, lost.body);
    EXPECT_EQ(s.Posts(), 1u);
  });
}

// Sends of one session run one at a time across both Helix calls: a send that arrives while
// another is with Twitch waits for it, then sees its receipt or its spacing.
TEST(ChatSend, SerialisesSendsOfOneSession) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // Runs while the lock is held for a post. Advancing a full second here makes the waiting send
    // due on spacing as soon as this one finishes.
    env.twitch.HandleHelix("/chat/messages", [&](const ScriptRequest&) {
      // Twitch takes a second: the next send is due when this one ends.
      env.clock.Advance(1s);
      return Reply{
          .status = 200,
          .body = fmt::format(R"({{"data":[{{"message_id":"m{}","is_sent":true}}]}})", s.Posts()),
          .delay = 50ms};
    });
    // The && operator starts both sends at once and waits for both.
    auto [a, b] = co_await (s.Send(input("one", "request-0000000001")) &&
                            s.Send(input("two", "request-0000000002")));
    EXPECT_EQ(a.code, 200) << a.body;
    EXPECT_EQ(b.code, 200) << b.body;
    EXPECT_NE(a.body, b.body);
    // Each send's lookup and post ran before the next send began.
    std::vector<std::string> order;
    // Requests are recorded in arrival order. Interleaved sends would show two /helix/users
    // lookups before any post.
    for (const ScriptRequest& r : env.twitch.Requests(TwitchEndpoint::kHelix)) {
      order.push_back(r.path);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/helix/users", "/helix/chat/messages",
                                               "/helix/users", "/helix/chat/messages"}));

    // The same request twice at once: one post, the same answer.
    env.clock.Advance(1s);
    // The same request twice at once: one takes the lock and posts, and the other waits, then
    // finds the receipt and replays it. That is three posts in all.
    auto [c, d] = co_await (s.Send(input("three", "request-0000000003")) &&
                            s.Send(input("three", "request-0000000003")));
    EXPECT_EQ(c.code, 200);
    EXPECT_EQ(c.body, d.body);
    EXPECT_EQ(s.Posts(), 3u);
  });
}

// A send whose request ends while another send of the session holds the lock sends nothing
// and says so.
TEST(ChatSend, ASendThatCannotWaitForItsTurnSendsNothing) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // The lock stays held while the send waits for its turn.
    auto held = env.SessionOf(s.in.browser)->mu.TryLock();
    CO_ASSERT(held);
    core::Scope connection = env.scope.Child();
    // The single Yield lets Send start and block on the lock before the connection is cancelled.
    auto leave = [&]() -> Task<void> {
      co_await murlow::testing::Yield();
      connection.Cancel();
    };
    // Only Send's Answer comes back, because leave() yields nothing.
    Answer gone = co_await (s.Send(input("hi"), &connection) && leave());
    // The busy refusal happens before Twitch is involved and leaves no receipt. After the unlock,
    // the same kRequestID sends normally.
    EXPECT_EQ(gone.code, 503);
    EXPECT_EQ(gone.body, refusal("Sending is busy; message was not sent"));
    held->Unlock();
    Answer sent = co_await s.Send(input("hi"));
    EXPECT_EQ(sent.code, 200) << sent.body;
    EXPECT_EQ(s.Posts(), 1u);
  });
}

TEST(ChatSend, EndsAnExpiredOrReplacedSession) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // The session reaches its end while the send waits for the lock.
    auto session = env.SessionOf(s.in.browser);
    auto held = session->mu.TryLock();
    CO_ASSERT(held);
    auto late = [&]() -> Task<void> {
      co_await murlow::testing::Yield();
      env.clock.Advance(7 * 24h);
      held->Unlock();
    };
    Answer changed = co_await (s.Send(input("hi")) && late());
    // The session's end is noticed only after the lock is taken, and is reported as a changed
    // session rather than an expiry.
    EXPECT_EQ(changed.code, 401);
    EXPECT_EQ(changed.body, refusal("Account session changed; reload before sending"));

    // Revalidation is due and Twitch no longer knows the session.
    Sender t = co_await signedIn(env);
    // 31 minutes passes the half-hour at which the session must be revalidated before sending.
    env.clock.Advance(31min);
    // A failed validation ends the session. The send is refused 401 and the session cookie is
    // cleared with Max-Age=0.
    env.twitch.Script(TwitchEndpoint::kValidate, Reply::Json(500, "{}"));
    Answer expired = co_await t.Send(input("hi"));
    EXPECT_EQ(expired.code, 401);
    EXPECT_EQ(expired.body, refusal("Session expired; log in again"));
    EXPECT_NE(expired.SetCookie("murlow_session").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(s.Posts() + t.Posts(), 0u);
  });
}

// Hostile JSON as the whole body and as the message: a 400, nothing sent, nothing kept.
TEST(ChatSend, RefusesMalformedAndDeepJSON) {
  RunAuth([](Env& env) -> Task<void> {
    CO_ASSERT(env.Start());
    Sender s = co_await signedIn(env);
    // 100000 levels of nesting, balanced in the first text and never closed in the second. Both
    // must be refused with 400 whether they are the whole body or the message value.
    std::vector<std::pair<std::string, std::string>> texts = {
        {"100000 arrays", std::string(100'000, '[') + std::string(100'000, ']')},
        {"100000 open objects", [] {
           std::string deep;
           for (int i = 0; i < 100'000; ++i) deep += "{\"a\":";
           return deep;
         }()}};
    // MURLOW_CORPORA_DIR is set by the build. The test stops at once if the corpus directory is
    // missing instead of passing on an empty list.
    const auto suite = std::filesystem::path(MURLOW_CORPORA_DIR) / "json" / "test_parsing";
    CO_ASSERT(std::filesystem::is_directory(suite));
    for (const auto& e : std::filesystem::directory_iterator(suite)) {
      const std::string name = e.path().filename().string();
      // Keeps only corpus files whose names start with 'n' or 'i'. Files are read in binary so
      // their bytes reach the server unchanged.
      if (name[0] != 'n' && name[0] != 'i') continue;
      std::ifstream f(e.path(), std::ios::binary);
      texts.emplace_back(name, std::string(std::istreambuf_iterator<char>(f), {}));
    }
    for (const auto& [name, text] : texts) {
      // Wraps the text as the value of "message", so the same bytes are tested once inside a valid
      // envelope.
      const std::string asMessage =
          R"({"channel":"streamer","requestID":"request-0000000001","message":)" + text + "}";
      for (const std::string& body : {text, asMessage}) {
        Answer a = co_await s.Send(body);
        EXPECT_EQ(a.code, 400) << name;
      }
    }
    // No input reached Twitch, not even a channel lookup.
    EXPECT_EQ(env.twitch.Count(TwitchEndpoint::kHelix), 0u);
    // kRequestID sends after every refusal, so malformed bodies left no receipt under it.
    Answer first = co_await s.Send(input("hi"));
    EXPECT_EQ(first.code, 200) << first.body;
  });
}

}  // namespace
}  // namespace murlow::auth::testing
