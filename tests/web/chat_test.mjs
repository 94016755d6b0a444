// The bundled client's page-free logic, run with `node --test tests/web`. The client's files are
// plain browser modules (no package.json beside them), so they are checked and loaded as such.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { test } from "node:test";

const dist = new URL("../../web/dist/", import.meta.url);
const chat = await import(
  "data:text/javascript," + encodeURIComponent(readFileSync(new URL("chat.js", dist), "utf8")));
const { ChatLog, chatSocketURL, contrast, entryFor, LostConnection, nextPause, parseChannels,
  parseColor, readableColor, upstreamPause } = chat;

test("every script of the client parses as a module", () => {
  for (const name of readdirSync(dist).filter((n) => n.endsWith(".js"))) {
    const r = spawnSync(process.execPath, ["--input-type=module", "--check"],
      { input: readFileSync(new URL(name, dist)), encoding: "utf8" });
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
  }
});

test("pages load scripts and styles from files only, so a strict CSP can apply", () => {
  for (const name of ["index.html", "overlay.html"]) {
    const html = readFileSync(new URL(name, dist), "utf8");
    for (const tag of html.match(/<script\b[^>]*>/g) || []) assert.match(tag, /\bsrc="/, name);
    assert.doesNotMatch(html, /<style\b|\sstyle="|\son[a-z]+="/i, name);
  }
});

test("channel lists follow the server's rules", () => {
  const cases = [
    ["Abc, abc ,def", 3, { channels: ["abc", "def"] }],
    ["a,b,c,d", 3, { error: "choose at most 3 workspace channels" }],
    [Array(25).fill("a").join(","), 30, { error: "choose at most 30 workspace channels" }],
    ["a,,b", 24, { error: "invalid channel name" }],
    ["", 24, { error: "invalid channel name" }],
    ["bad-name", 24, { error: "invalid channel name" }],
    ["x".repeat(26), 24, { error: "invalid channel name" }],
    ["under_score9", 1, { channels: ["under_score9"] }],
  ];
  for (const [raw, limit, want] of cases) assert.deepEqual(parseChannels(raw, limit), want, raw);
});

test("socket address follows the page and pauses grow to 30 seconds", () => {
  assert.equal(chatSocketURL({ protocol: "https:", host: "chat.example:8443" }, ["a", "b"]),
    "wss://chat.example:8443/api/chat?channels=a,b");
  assert.equal(chatSocketURL({ protocol: "http:", host: "127.0.0.1:8080" }, ["a"]),
    "ws://127.0.0.1:8080/api/chat?channels=a");
  const pauses = [];
  for (let p = 0, i = 0; i < 7; i++) pauses.push((p = nextPause(p)));
  assert.deepEqual(pauses, [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
});

function msg(command, { id = "", channel = "abc", login = "", text = "", ts = 0, tags = {} } = {}) {
  return { id, command, channel, login, text, timestamp: ts, tags: { ...tags, ...(id && { id }) } };
}
const say = (id, ts, login = "u", channel = "abc") =>
  msg("PRIVMSG", { id, ts, login, channel, text: `line ${id}` });
const order = (log) => log.entries.map((e) => e.id || e.system);
const deleted = (log) => log.entries.filter((e) => e.deleted).map((e) => e.id);

test("lines are ordered by time, history after live included, and repeats dropped", () => {
  const log = new ChatLog();
  log.apply(say("live2", 300));
  log.apply(say("live1", 200));
  const changes = log.apply(say("old", 100), true);
  assert.deepEqual(changes.map((c) => [c.kind, c.entry.id]), [["insert", "old"]]);
  log.apply(say("same", 200));
  // A reconnection replays history that is already on the page.
  assert.deepEqual(log.apply(say("old", 100), true), []);
  assert.deepEqual(order(log), ["old", "live1", "same", "live2"]);
  assert.equal(log.entries[0].replay, true);
  assert.equal(log.entries[1].replay, false);
  // History without a send time has 0 and goes first.
  log.apply(say("untimed", 0), true);
  assert.equal(order(log)[0], "untimed");
});

test("scrollback keeps the newest lines", () => {
  const log = new ChatLog({ limit: 3 });
  for (const [id, ts] of [["a", 1], ["b", 2], ["c", 3]]) log.apply(say(id, ts));
  const changes = log.apply(say("d", 4));
  assert.deepEqual(changes.map((c) => [c.kind, c.entry.id]), [["insert", "d"], ["remove", "a"]]);
  // Older than everything kept: not shown at all; and it may come back later.
  assert.deepEqual(log.apply(say("a", 1)), []);
  assert.deepEqual(order(log), ["b", "c", "d"]);
});

test("CLEARMSG and CLEARCHAT delete what they name, also lines that arrive after them", () => {
  const log = new ChatLog();
  log.apply(say("m1", 100, "spam"));
  log.apply(say("m2", 110, "spam"));
  log.apply(say("m3", 120, "fine"));
  log.apply(say("o1", 100, "spam", "other"));
  const byID = log.apply(msg("CLEARMSG", { ts: 130, tags: { "target-msg-id": "m3" } }));
  assert.deepEqual(byID.map((c) => [c.kind, c.entry.id]), [["update", "m3"]]);
  // A deletion seen before its line (history arriving late).
  log.apply(msg("CLEARMSG", { ts: 140, tags: { "target-msg-id": "late" } }));
  log.apply(say("late", 90, "fine"), true);
  // A timeout reaches the user's lines in that channel up to its own time only.
  log.apply(msg("CLEARCHAT", { ts: 150, text: "spam", tags: { "ban-duration": "600" } }));
  log.apply(say("m4", 160, "spam"));
  log.apply(say("m0", 50, "spam"), true);
  assert.deepEqual(deleted(log).sort(), ["late", "m0", "m1", "m2", "m3"]);
  assert.ok(log.entries.some((e) => e.system === "spam was timed out for 600 seconds."));

  log.apply(msg("CLEARCHAT", { ts: 200 }));
  assert.deepEqual(deleted(log).sort(), ["late", "m0", "m1", "m2", "m3", "m4"]);
  assert.ok(log.entries.some((e) => e.system === "Chat was cleared by a moderator."));
  assert.equal(log.entries.find((e) => e.id === "o1").deleted, false);
  // The overlay's log leaves notices out but still applies the clear.
  const quiet = new ChatLog({ notices: false });
  quiet.apply(say("q", 1, "x"));
  assert.deepEqual(quiet.apply(msg("CLEARCHAT", { ts: 2, text: "x" })).map((c) => c.kind),
    ["update"]);
  assert.equal(quiet.entries.length, 1);
});

test("shown form of each kind of line", () => {
  const cases = [
    [msg("PRIVMSG", { login: "bob", text: "\u0001ACTION waves\u0001",
      tags: { "display-name": "Bob", color: "#FF0000" } }),
      { kind: "action", name: "Bob", text: "waves", color: "#FF0000" }],
    [msg("PRIVMSG", { login: "kana", text: "<b>hi</b>", tags: { "display-name": "かな" } }),
      { kind: "chat", name: "かな (kana)", text: "<b>hi</b>" }],
    [msg("PRIVMSG", { login: "nobody", text: "x" }), { name: "nobody" }],
    [msg("USERNOTICE", { login: "sub", text: "yay", tags: { "system-msg": "sub subscribed." } }),
      { kind: "usernotice", system: "sub subscribed.", text: "yay" }],
    [msg("NOTICE", { text: "Slow mode on." }), { kind: "notice", system: "Slow mode on.", name: "" }],
    [msg("CLEARCHAT", { text: "troll" }), { kind: "notice", system: "troll was banned." }],
  ];
  for (const [m, want] of cases) {
    const got = entryFor(m, false);
    for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${m.text} ${k}`);
  }
  for (const c of ["ROOMSTATE", "USERSTATE", "JOIN", "PART", "CLEARMSG"]) {
    assert.equal(entryFor(msg(c), false), null, c);
  }
});

test("name colours are made readable against the background", () => {
  const dark = "#18181b";
  const light = "#ffffff";
  for (const [color, bg] of [["#0000FF", dark], ["#000000", dark], ["#FFFF00", light],
    ["#1E90FF", dark], ["", dark], ["not a colour", light], ["#fff", dark]]) {
    const got = readableColor(color, "someone", bg);
    assert.ok(contrast(parseColor(got), parseColor(bg)) >= 4.5, `${color} on ${bg}: ${got}`);
  }
  // Readable colours are kept as the user chose them, others only lightened as far as needed.
  assert.notEqual(readableColor("#0000FF", "x", dark), "#ffffff");
  assert.equal(readableColor("#FF7F50", "x", dark), "#ff7f50");
  // Without a colour, the same login always gets the same one.
  assert.equal(readableColor("", "alice", dark), readableColor("", "alice", dark));
});

test("a lost connection counts down to the next attempt until one succeeds", () => {
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7].map(upstreamPause),
    [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  const lost = new LostConnection();
  // [status fed at `at` ms (none: only a later reading), then the words read at `read` ms]
  const steps = [
    [{ state: "checking" }, 0, 0, ""],
    [{ state: "connecting" }, 10, 10, ""],
    [{ state: "connected" }, 20, 20, ""],
    [{ state: "reconnecting" }, 1000, 1000, "Connection to Twitch chat lost. Retrying in 1 second."],
    [{ state: "connecting" }, 2000, 2000, "Connection to Twitch chat lost. Reconnecting…"],
    // The server's pauses grow for the life of its socket, also after "connected".
    [{ state: "connected" }, 2100, 2100, ""],
    [{ state: "reconnecting" }, 5000, 5000, "Connection to Twitch chat lost. Retrying in 2 seconds."],
    [{ state: "connecting" }, 7000, 7000, "Connection to Twitch chat lost. Reconnecting…"],
    [{ state: "reconnecting" }, 8000, 8001, "Connection to Twitch chat lost. Retrying in 4 seconds."],
    [null, 0, 11500, "Connection to Twitch chat lost. Retrying in 1 second."],
    [null, 0, 80000, "Connection to Twitch chat lost. Reconnecting…"],
    [{ state: "reconnecting" }, 80000, 80000,
      "Connection to Twitch chat lost. Retrying in 8 seconds."],
    // The page's own socket went: its pause, and a new socket starts the server's over.
    [{ state: "waiting", retryIn: 4000 }, 90000, 90500,
      "Connection to the chat server lost. Retrying in 4 seconds."],
    [{ state: "checking" }, 94000, 94000, "Connection to the chat server lost. Reconnecting…"],
    [{ state: "refused" }, 94100, 94100, ""],
    [{ state: "checking" }, 99000, 99000, ""],
    [{ state: "reconnecting" }, 99500, 99500, "Connection to Twitch chat lost. Retrying in 1 second."],
  ];
  for (const [status, at, read, want] of steps) {
    if (status) lost.update(status, at);
    assert.equal(lost.text(read), want, `${status?.state} at ${at}, read at ${read}`);
  }
});
