// How a line becomes text, emotes, links and badges; the channel, profile and link-card lookups;
// and sending to chat.
import assert from "node:assert/strict";
import { test } from "node:test";

import { client } from "./client.mjs";

const { badgeImages, tokenize } = await client("emotes.js");
const { ChannelMeta, refreshable, streamWords } = await client("meta.js");

const catalog = {
  catJAM: { url: "https://7tv.test/cat/2x.webp", staticUrl: "https://7tv.test/cat/2x_static.webp",
    source: "7TV", animated: true, zeroWidth: false },
  OMEGALUL: { url: "https://bttv.test/omega/2x", source: "BTTV", animated: false, zeroWidth: false },
  RainTime: { url: "https://7tv.test/rain/2x.webp", source: "7TV", animated: true, zeroWidth: true },
  Sneaky: { url: "http://plain.test/sneaky", source: "FFZ", animated: false, zeroWidth: false },
};

// Pieces in short: text as is, emotes as [code/source+overlay], links as <url>.
function shortly(pieces) {
  return pieces.map((p) => {
    if (p.kind === "text") return p.text;
    if (p.kind === "link") return `<${p.url}>`;
    return `[${[p, ...p.overlays].map((e) => `${e.code}/${e.source}`).join("+")}]`;
  }).join("|");
}

test("lines become text, emotes and links", () => {
  const cases = [
    // Twitch ranges count code points: the emoji before Kappa is two UTF-16 units.
    ["😀 Kappa x", "25:2-6", "😀 |[Kappa/Twitch]| x"],
    ["Kappa", "25:0-4", "[Kappa/Twitch]"],
    ["a Kappa", "25:2-6", "a |[Kappa/Twitch]"],
    ["Kappa Kappa", "25:0-4,6-10", "[Kappa/Twitch]| |[Kappa/Twitch]"],
    ["Kappa", "25:0-5", "Kappa"],
    ["Kappa", "25:0-4/26:2-3", "[Kappa/Twitch]"],
    ["Kappa", "25:4-0,x-y/bad id:0-4", "Kappa"],
    ["hi catJAM OMEGALUL", "", "hi |[catJAM/7TV]| |[OMEGALUL/BTTV]"],
    ["catJAM  RainTime!", "", "[catJAM/7TV]|  RainTime!"],
    ["catJAM RainTime RainTime", "", "[catJAM/7TV+RainTime/7TV+RainTime/7TV]"],
    ["Kappa RainTime", "25:0-4", "[Kappa/Twitch+RainTime/7TV]"],
    ["RainTime catJAM", "", "[RainTime/7TV]| |[catJAM/7TV]"],
    ["hi RainTime", "", "hi |[RainTime/7TV]"],
    ["catjam constructor __proto__ toString Sneaky", "",
      "catjam constructor __proto__ toString Sneaky"],
    ["see https://a.test/x?y=1 and javascript:alert(1) ftp://a.test", "",
      "see |<https://a.test/x?y=1>| and javascript:alert(1) ftp://a.test"],
    ["", "25:0-0", ""],
  ];
  for (const [text, tag, want] of cases) {
    assert.equal(shortly(tokenize(text, tag, catalog)), want, `${text} ${tag}`);
  }
});

test("animated emotes move only where the catalog says and the reader allows", () => {
  const [cat, , omega] = tokenize("catJAM OMEGALUL", "", catalog);
  assert.deepEqual([cat.url, cat.animated, omega.animated],
    ["https://7tv.test/cat/2x.webp", true, false]);
  const [still] = tokenize("catJAM Kappa", "25:7-11", catalog, { still: true });
  assert.deepEqual([still.url, still.animated], ["https://7tv.test/cat/2x_static.webp", false]);
  const kappa = tokenize("Kappa", "emotesv2_ab:0-4", catalog, { still: true })[0];
  assert.equal(kappa.url, "https://static-cdn.jtvnw.net/emoticons/v2/emotesv2_ab/static/dark/2.0");
});

test("badges follow the tag, with the channel's versions and FFZ's role artwork", () => {
  const badges = {
    subscriber: { 12: { url: "https://cdn.test/sub12", title: "1-Year Subscriber" } },
    moderator: { 1: { url: "https://cdn.test/mod", title: "Moderator" } },
    broadcaster: { 1: { url: "http://cdn.test/plain", title: "Broadcaster" } },
  };
  const roles = { moderator: { url: "https://ffz.test/mod", title: "Moderator" } };
  const got = badgeImages("moderator/1,subscriber/12,subscriber/3,broadcaster/1,toString/1,x",
    badges, roles);
  assert.deepEqual(got.map((b) => b.url), ["https://ffz.test/mod", "https://cdn.test/sub12"]);
  assert.deepEqual(badgeImages("moderator/1", badges, {}).map((b) => b.url),
    ["https://cdn.test/mod"]);
});

test("a channel is asked once, refreshed on demand, and asked again after a failure", async () => {
  const asked = [];
  let fail = true;
  const changed = [];
  const meta = new ChannelMeta({
    fetch: async (url) => {
      asked.push(url);
      if (fail) return { ok: false };
      return { ok: true, json: async () => ({ emotes: { a: 1 }, badges: [], stream: { uptime: "2h",
        viewers: 7, title: "t", game: { x: 1 } }, lastVod: { url: "javascript:x" } }) };
    },
    onChange: (c) => changed.push(c),
  });
  assert.equal(await meta.load("abc"), null);
  fail = false;
  const [a, b] = await Promise.all([meta.load("abc"), meta.load("abc")]);
  assert.equal(a, b);
  assert.deepEqual(a.badges, {});
  assert.deepEqual(a.stream, { uptime: "2h", viewers: "7", title: "t", game: "" });
  assert.equal(a.lastVod, null);
  await meta.load("abc", ["7TV", "FFZ", "BTTV"]);
  assert.equal(await meta.load("Bad-Name"), null);
  assert.deepEqual(asked, ["/api/channels/abc", "/api/channels/abc",
    "/api/channels/abc?refresh=7TV,BTTV"]);
  assert.deepEqual(changed, ["abc", "abc"]);
  assert.deepEqual(refreshable({ providers: ["BTTV", "FFZ"] }), ["BTTV"]);
  assert.deepEqual(refreshable(null), []);
  assert.deepEqual(streamWords({ uptime: "", viewers: "3", title: "", game: "Art" }),
    ["", "Art", "3 viewers"]);
});

test("a message keeps its request ID until it is known sent, and every outcome has words", async () => {
  const { ChatSender, messageProblem } = await client("send.js");
  const posted = [];
  const answers = [];
  let ids = 0;
  const sender = new ChatSender({
    csrf: "tok",
    newID: () => `request-id-${String(++ids).padStart(6, "0")}`,
    fetch: async (url, init) => {
      posted.push([url, init.headers["X-CSRF-Token"], JSON.parse(init.body)]);
      const [status, body] = answers.shift();
      if (status === 0) throw new TypeError("network");
      return { status, json: async () => body };
    },
  });
  const steps = [
    // message, reply, answer, outcome state, words, request ID used
    ["hi", "", [0, null], "unanswered", /Check chat before retrying/, 1],
    ["hi", "", [502, { sent: false, uncertain: true, error: "Twitch did not answer" }],
      "uncertain", /^Twitch did not answer\. Check chat before retrying\.$/, 1],
    ["hi", "", [200, { sent: true, messageID: "m" }], "sent", /^$/, 1],
    ["hi", "", [429, { sent: false, error: "Wait a moment before sending again" }], "refused",
      /^Not sent: Wait a moment/, 2],
    ["hi", "", [400, { sent: false, error: "Invalid channel or message identifier" }], "refused",
      /^Not sent: Invalid channel/, 2],
    ["hi", "", [200, { sent: true }], "sent", /^$/, 3],
    ["there", "msg-1", [200, { sent: true }], "sent", /^$/, 4],
    ["/slow 5", "", [200, { sent: true, command: true, detail: "Slow mode on" }], "sent",
      /^Slow mode on$/, 5],
  ];
  for (const [message, reply, answer, state, words, id] of steps) {
    answers.push(answer);
    const got = await sender.send("abc", message, reply);
    assert.equal(got.state, state, message);
    assert.match(got.text, words);
    const [url, csrf, body] = posted[posted.length - 1];
    assert.deepEqual([url, csrf, body.requestID, body.channel, body.message, body.replyID],
      ["/api/chat/send", "tok", `request-id-${String(id).padStart(6, "0")}`, "abc", message,
        reply || undefined]);
  }
  const refused = await sender.send("abc", "a\nb");
  assert.equal(refused.state, "refused");
  assert.equal(posted.length, steps.length, "a message the server would refuse is not posted");
  assert.equal(messageProblem("x".repeat(500)), "");
  assert.notEqual(messageProblem("😀".repeat(501)), "");
  assert.equal(messageProblem("  "), "Nothing to send.");
});

test("link cards: a few fetches at once, each address once, only https images", async () => {
  const { PreviewLoader } = await client("preview.js");
  const waiting = [];
  let most = 0;
  let running = 0;
  let asked = 0;
  const loader = new PreviewLoader({ slots: 2, fetch: (url) => {
    asked++;
    most = Math.max(most, ++running);
    return new Promise((resolve) => waiting.push(() => {
      running--;
      const u = new URL(url, "http://x").searchParams.get("url");
      if (u.endsWith("/bad")) return resolve({ ok: false });
      resolve({ ok: true, json: async () => ({ title: ` T ${u} `, image: u.endsWith("/1") ?
        "javascript:alert(1)" : "https://img.test/p.png", description: 5 }) });
    }));
  } });
  const urls = ["https://a.test/1", "https://a.test/2", "https://a.test/bad", "https://a.test/1"];
  const cards = Promise.all(urls.map((u) => loader.card(u)));
  while (waiting.length || running) {
    await new Promise((r) => setTimeout(r, 0));
    waiting.shift()?.();
  }
  const got = await cards;
  assert.deepEqual([most, asked], [2, 3]);
  assert.deepEqual(got, [
    { title: "T https://a.test/1", site: "", description: "", image: "" },
    { title: "T https://a.test/2", site: "", description: "", image: "https://img.test/p.png" },
    null,
    { title: "T https://a.test/1", site: "", description: "", image: "" },
  ]);
});

test("readers may turn off animation, overlays and FFZ's role artwork", () => {
  assert.equal(shortly(tokenize("catJAM RainTime", "", catalog, { overlay: false })),
    "[catJAM/7TV]| |[RainTime/7TV]");
  const [still] = tokenize("RainTime", "", catalog, { still: true });
  assert.deepEqual([still.url, still.animated], ["https://7tv.test/rain/2x.webp", true],
    "without a still image the moving one is all there is");
  const roles = { vip: { url: "https://ffz.test/vip", title: "VIP" } };
  const badges = { vip: { 1: { url: "https://cdn.test/vip", title: "VIP" } } };
  assert.deepEqual(badgeImages("vip/1", badges, roles, (r) => r !== "vip").map((b) => b.url),
    ["https://cdn.test/vip"]);
});
