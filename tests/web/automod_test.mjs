// The private moderation page's own rules: which snapshots it takes and in what order it shows
// their rows, the words for states and rows, the decision it sends and when a retry reuses its
// request ID, and when its stream ends.
import assert from "node:assert/strict";
import { test } from "node:test";

import { client } from "./client.mjs";

const { readSnapshot, stateText, ageText, rowCells, privateViewAddress, streamAddress, PrivateStream } =
  await client("private_views.js");
const { decisionRequest, decidable, decisionOutcome, DecisionSender } = await client("automod.js");

const NOW = 1700000000000;
const held = (id, at, extra = {}) => ({ id, eventID: `e-${id}`, userID: "3003", login: "chatter", text: `text ${id}`,
  reason: "AutoMod: swearing", at, status: "held", ...extra });
const envelope = (rows, extra = {}) => ({ format: "tavvik-private-automod", account: "1001", channel: "streamer",
  broadcasterID: "2002", epoch: "epoch-0123456789abcdef", state: "live", active: true,
  detail: "Live private AutoMod", rows, ...extra });
const snap = (rows, extra) => readSnapshot(JSON.stringify(envelope(rows, extra)), "automod");

test("snapshots are taken only whole and of their own view, rows oldest first", () => {
  const s = snap([held("b", NOW + 5), held("c", NOW), held("a", NOW + 5), { id: "no-event" }, null, "x"]);
  assert.deepEqual(s.rows.map((r) => r.id), ["c", "a", "b"]);
  assert.deepEqual({ ...s, rows: undefined }, { account: "1001", channel: "streamer", broadcasterID: "2002",
    epoch: "epoch-0123456789abcdef", state: "live", active: true, detail: "Live private AutoMod", rows: undefined });
  assert.equal(snap(Array.from({ length: 150 }, (_, i) => held(`m${i}`, NOW))).rows.length, 100);

  for (const [why, data, view] of [
    ["not JSON", "{", "automod"],
    ["another view's format", JSON.stringify(envelope([])), "suspicious"],
    ["an unknown state", JSON.stringify(envelope([], { state: "gone" })), "automod"],
    ["rows not a list", JSON.stringify(envelope(null)), "automod"],
    ["too long", JSON.stringify(envelope([held("a", NOW, { text: "x".repeat(400000) })])), "automod"],
    ["an unknown view", JSON.stringify(envelope([])), "chat"],
  ]) {
    assert.equal(readSnapshot(data, view), null, why);
  }

  const suspicious = readSnapshot(JSON.stringify({ ...envelope([
    { userID: "5", login: "old", status: "restricted", at: NOW, types: ["ban_evader", 7], shared: ["9"] },
    { userID: "4", login: "new", status: "no_treatment", at: NOW + 1, types: null, shared: [] },
  ]), format: "tavvik-private-suspicious" }), "suspicious");
  assert.deepEqual(suspicious.rows.map((r) => [r.login, r.types]), [["new", []], ["old", ["ban_evader"]]]);
  assert.deepEqual(rowCells("suspicious", suspicious.rows[1], NOW + 90000),
    ["old", "Restricted", "ban evader, banned in 1 shared channel", "", "", "1 min"]);
});

test("states, statuses and ages read as words", () => {
  assert.equal(stateText(null), "Connecting…");
  assert.equal(stateText(snap([], { state: "unavailable", active: false })), "Unavailable");
  assert.deepEqual(rowCells("automod", held("a", NOW - 5000, { status: "uncertain" }), NOW),
    ["chatter", "text a", "AutoMod: swearing", "5 s", "Uncertain: Twitch did not confirm; check Twitch"]);
  assert.deepEqual(rowCells("user-holds", { id: "h", text: "mine", status: "approved", at: NOW - 7200000 }, NOW),
    ["mine", "Approved", "2 h"]);
  assert.equal(ageText(NOW + 3000, NOW), "0 s");
  assert.equal(privateViewAddress("streamer"), "/automod.html?channel=streamer");
  assert.equal(privateViewAddress("streamer", "user-holds"), "/automod.html?channel=streamer&view=user-holds");
  assert.equal(streamAddress("suspicious", "streamer"), "/api/auth/suspicious/events?channel=streamer");
});

test("a decision quotes the row and epoch shown, only for held rows of a live queue", () => {
  const s = snap([held("m1", NOW)]);
  assert.deepEqual(decisionRequest(s, s.rows[0], "DENY", "r".repeat(32)), { account: "1001", channel: "streamer",
    broadcasterID: "2002", userID: "3003", messageID: "m1", eventID: "e-m1", epoch: "epoch-0123456789abcdef",
    action: "DENY", requestID: "r".repeat(32) });
  assert.equal(decidable(s, s.rows[0]), true);
  assert.equal(decidable(s, { ...s.rows[0], status: "pending" }), false);
  assert.equal(decidable({ ...s, state: "connecting" }, s.rows[0]), false);
});

test("answers are shown in the server's words", () => {
  const cases = [
    [200, { sent: true, command: true }, "ALLOW", { state: "confirmed", text: "Allowed; Twitch confirmed" }],
    [409, { sent: false, error: "Held message is unavailable" }, "DENY",
      { state: "refused", text: "Held message is unavailable" }],
    [502, { sent: false, uncertain: true, error: "AutoMod decision outcome is uncertain" }, "ALLOW",
      { state: "uncertain", text: "AutoMod decision outcome is uncertain" }],
    [500, { sent: false }, "ALLOW", { state: "refused", text: "The server answered 500" }],
  ];
  for (const [status, answer, action, want] of cases) assert.deepEqual(decisionOutcome(status, answer, action), want);
  assert.equal(decisionOutcome(0, null, "ALLOW").state, "unanswered");
});

test("a retry of the same decision reuses its request ID; a new click after an answer does not", async () => {
  const s = snap([held("m1", NOW), held("m2", NOW)]);
  const answers = [];
  const sent = [];
  let n = 0;
  const sender = new DecisionSender({ csrf: "token-1", newID: () => `request-${++n}-0123456789`,
    fetch: async (url, init) => {
      sent.push({ url, init, body: JSON.parse(init.body) });
      const next = answers.shift();
      if (next === "lost") throw new TypeError("network");
      return { status: next[0], json: async () => next[1] };
    } });
  const ids = () => sent.map((x) => x.body.requestID.split("-")[1]);

  answers.push("lost", [429, { sent: false, error: "Wait a moment" }], [200, { sent: true }]);
  assert.equal((await sender.decide(s, s.rows[0], "ALLOW")).state, "unanswered");
  assert.equal((await sender.decide(s, s.rows[0], "ALLOW")).state, "refused");
  assert.equal((await sender.decide(s, s.rows[0], "ALLOW")).state, "confirmed");
  assert.deepEqual(ids(), ["1", "1", "1"]);
  assert.equal(sent[0].url, "/api/auth/automod/decision");
  assert.deepEqual(sent[0].init.headers, { "Content-Type": "application/json", "X-CSRF-Token": "token-1" });

  // Another action on a row starts afresh; so does the same one after a refusal by rule.
  answers.push("lost", [409, { sent: false, error: "changed" }], [409, { sent: false, error: "changed" }],
    [502, { sent: false, uncertain: true }], [502, { sent: false, uncertain: true }]);
  await sender.decide(s, s.rows[1], "ALLOW");
  await sender.decide(s, s.rows[1], "DENY");
  await sender.decide(s, s.rows[1], "DENY");
  await sender.decide(s, s.rows[1], "DENY");
  await sender.decide(s, s.rows[1], "DENY");
  assert.deepEqual(ids().slice(3), ["2", "3", "4", "5", "5"]);
});

class FakeSource {
  static all = [];
  constructor(url) {
    Object.assign(this, { url, readyState: 0, closed: false, listeners: [] });
    FakeSource.all.push(this);
  }
  addEventListener(name, f) {
    this.listeners.push([name, f]);
  }
  close() {
    this.closed = true;
    this.readyState = 2;
  }
  snapshot(value) {
    for (const [name, f] of this.listeners) if (name === "snapshot") f({ data: JSON.stringify(value) });
  }
  fail(readyState) {
    this.readyState = readyState;
    this.onerror?.();
  }
}

test("a stream ends on the server's last snapshot or a refusal, and rides out a dropped connection", () => {
  const seen = [];
  const stream = new PrivateStream({ view: "automod", channel: "streamer", EventSource: FakeSource,
    onSnapshot: (s) => seen.push(s.state), onEnd: (e) => seen.push(e), onRetrying: () => seen.push("retrying") });
  stream.open();
  const first = FakeSource.all.at(-1);
  assert.equal(first.url, "/api/auth/automod/events?channel=streamer");
  first.snapshot(envelope([held("a", NOW)]));
  first.snapshot({ format: "other" });
  first.fail(0);
  first.snapshot(envelope([], { state: "unavailable", active: false }));
  assert.deepEqual(seen, ["live", "retrying", "unavailable", { refused: false }]);
  assert.equal(first.closed, true);

  seen.length = 0;
  stream.open();
  const second = FakeSource.all.at(-1);
  first.snapshot(envelope([]));
  second.fail(2);
  assert.deepEqual(seen, [{ refused: true }]);
});

test("the account offers the private views its consents allow", async () => {
  const { serverFeatures } = await client("account.js");
  const saved = globalThis.fetch;
  const session = { enabled: true, authenticated: true, userID: "1001", login: "helper", csrf: "c",
    automodEnabled: true, suspiciousEnabled: false, userFeedbackEnabled: true };
  globalThis.fetch = async (url) => (url === "/api/auth/session" ?
    { ok: true, json: async () => session } : { ok: false, json: async () => null });
  try {
    assert.deepEqual((await serverFeatures()).account.privateViews, ["automod", "user-holds"]);
    session.automodEnabled = "yes";
    session.userFeedbackEnabled = false;
    assert.deepEqual((await serverFeatures()).account.privateViews, []);
  } finally {
    globalThis.fetch = saved;
  }
});
