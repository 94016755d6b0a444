// The broadcaster tools' own rules: an action keeps its request ID while its outcome is
// unknown, and the words shown for each answer, review, listing and moderation read.
import assert from "node:assert/strict";
import { test } from "node:test";

import { client } from "./client.mjs";

const { ActionSender, actionOutcome, reviewLines } = await client("broadcaster.js");
const { pollOutcome, itemLine } = await client("polls.js");
const { moderationLines } = await client("moderation.js");
const { followedLine } = await client("discovery.js");

const context = { channel: "streamer", broadcasterID: "2002", role: "broadcaster", stream: "live",
  streamID: "40001", title: "Old", gameID: "1", gameName: "Chess", revision: "r".repeat(64), broadcasterType: "" };

function answering(...answers) {
  const bodies = [];
  const fetch = async (_url, init) => {
    bodies.push(JSON.parse(init.body));
    const next = answers.shift();
    if (next instanceof Error) throw next;
    return { status: next.status, json: async () => next.body };
  };
  return { fetch, bodies };
}

test("an uncertain or lost action is retried with the same request ID, a settled one is not", async () => {
  let n = 0;
  const net = answering({ status: 502, body: { sent: false, uncertain: true, error: "unknown" } }, new Error("gone"),
    { status: 200, body: { sent: true, command: true, detail: "Provider confirmed" } },
    { status: 409, body: { sent: false, error: "Channel metadata changed" } });
  const sender = new ActionSender({ fetch: net.fetch, csrf: "t", newID: () => `id-${++n}` });
  assert.equal((await sender.run(context, "/settitle New")).state, "uncertain");
  assert.equal((await sender.run(context, "/settitle New")).state, "uncertain");
  assert.deepEqual(await sender.run(context, "/settitle New"), { state: "done", text: "Provider confirmed" });
  assert.equal((await sender.run(context, "/settitle New")).state, "refused");
  assert.deepEqual(net.bodies.map((b) => b.requestID), ["id-1", "id-1", "id-1", "id-2"]);
  assert.deepEqual(net.bodies[0], { channel: "streamer", message: "/settitle New", requestID: "id-1",
    expectedBroadcasterID: "2002", expectedStreamID: "40001", expectedBroadcastRevision: "r".repeat(64) });
});

test("a changed review starts a new request", async () => {
  let n = 0;
  const net = answering({ status: 502, body: { uncertain: true } }, { status: 502, body: { uncertain: true } });
  const sender = new ActionSender({ fetch: net.fetch, csrf: "t", newID: () => `id-${++n}` });
  await sender.run(context, "/marker");
  await sender.run({ ...context, streamID: "40002" }, "/marker");
  assert.deepEqual(net.bodies.map((b) => b.requestID), ["id-1", "id-2"]);
});

test("answers read as done, refused or plainly uncertain", () => {
  assert.equal(actionOutcome(0, null).state, "uncertain");
  assert.match(actionOutcome(502, { sent: false, uncertain: true, error: "Clip creation outcome uncertain" }).text,
    /^Outcome unknown: Clip creation outcome uncertain/);
  assert.equal(actionOutcome(429, { sent: false, error: "cooldown" }).text, "Not sent: cooldown");
  assert.match(pollOutcome(502, { sent: false, uncertain: true, error: "Poll action outcome uncertain" }), /^Outcome unknown/);
  assert.equal(pollOutcome(200, { sent: true }), "Done.");
});

test("the review, listings and moderation read as lines", () => {
  assert.deepEqual(reviewLines(context), ["streamer (2002) · your channel", "Live (stream 40001)", "Title: Old",
    "Category: Chess [1]"]);
  assert.equal(itemLine({ title: "Map?", status: "ACTIVE", choices: [{ title: "A", votes: 2 }, { title: "B", votes: 0 }] }),
    "Map? · ACTIVE · A (2), B (0)");
  assert.deepEqual(moderationLines({ role: "moderator", roleDetail: "listed", settings: { slow_mode: true, slow_mode_wait_time: 30 },
    shieldState: "Inactive at this read", target: "bob", targetState: "Banned at this read" }),
  ["Your role: moderator (listed)", "Chat: slow mode (30 s)", "Shield Mode: Inactive at this read", "bob: Banned at this read"]);
  assert.equal(followedLine({ login: "a", name: "A", category: "Chess", viewers: 12 }), "A · Chess · 12 watching");
});
