// The whispers panel's own rules: which events are whispers or statuses, the kept list, and
// the pauses between reconnects.
import assert from "node:assert/strict";
import { test } from "node:test";

import { client } from "./client.mjs";

const { whisperOf, statusOf, WhisperLog, nextPause } = await client("whispers.js");

const whisper = (id, extra = {}) => ({
  type: "message",
  message: { id, command: "WHISPER", channel: "", login: "sender", text: "hi", timestamp: 1700000000000,
    tags: { "display-name": "Sender", "user-id": "2" }, ...extra },
});

test("whispers and statuses are told apart", () => {
  assert.deepEqual(whisperOf(whisper("w1")),
    { id: "w1", from: "Sender", login: "sender", text: "hi", time: 1700000000000 });
  assert.equal(whisperOf(whisper("w1", { tags: {} })).from, "sender");
  assert.equal(whisperOf(whisper("w1", { command: "PRIVMSG" })), null);
  assert.equal(whisperOf({ type: "status", state: "connected" }), null);
  assert.equal(whisperOf(null), null);
  assert.deepEqual(statusOf({ type: "status", state: "connected", detail: "Incoming whispers connected" }),
    { state: "connected", detail: "Incoming whispers connected" });
  assert.equal(statusOf(whisper("w1")), null);
});

test("the log keeps each whisper once and only the latest", () => {
  const log = new WhisperLog(3);
  for (const id of ["a", "b", "a", "c", "d"]) log.add(whisperOf(whisper(id)));
  assert.deepEqual(log.items.map((w) => w.id), ["b", "c", "d"]);
  assert.equal(log.unread, 4);
  log.read();
  assert.equal(log.unread, 0);
});

test("reconnect pauses double up to 30 seconds", () => {
  const pauses = [1000];
  while (pauses.length < 8) pauses.push(nextPause(pauses.at(-1)));
  assert.deepEqual(pauses, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
});
