// The personal chat socket of the page: admission first, one socket per channel list, the
// server's status sentences shown, and a growing pause before asking again.
import assert from "node:assert/strict";
import { test } from "node:test";

import { client } from "./client.mjs";

const { PersonalChat } = await client("personal.js");

class FakeSocket {
  constructor(url) {
    this.url = url;
    this.listeners = {};
    this.closed = false;
    FakeSocket.opened.push(this);
  }
  addEventListener(type, f) {
    this.listeners[type] = f;
  }
  emit(type, data) {
    this.listeners[type]?.({ data });
  }
  close() {
    this.closed = true;
  }
}

function harness(answers) {
  FakeSocket.opened = [];
  const seen = { statuses: [], timers: [], asked: [] };
  const chat = new PersonalChat({
    fetch: async (url) => {
      seen.asked.push(url);
      const a = answers.shift() ?? { allowed: true, detail: "", retryAfter: 0 };
      return { json: async () => a };
    },
    WebSocket: FakeSocket,
    setTimeout: (f, ms) => seen.timers.push({ f, ms }) - 1,
    clearTimeout: () => {},
    origin: "http://127.0.0.1:8080",
    onStatus: (s) => seen.statuses.push(s),
  });
  return { chat, seen };
}

const settle = () => new Promise((r) => setImmediate(r));

test("opens one socket for the channel list and shows the server's words", async () => {
  const { chat, seen } = harness([]);
  chat.follow(["alpha", "beta"]);
  chat.follow(["alpha", "beta"]);
  await settle();
  assert.deepEqual(seen.asked, ["/api/auth/chat-admission?channels=alpha%2Cbeta"]);
  assert.equal(FakeSocket.opened.length, 1);
  const ws = FakeSocket.opened[0];
  assert.equal(ws.url, "ws://127.0.0.1:8080/api/auth/chat?channels=alpha%2Cbeta");
  ws.emit("message", JSON.stringify({ type: "message", message: { command: "USERSTATE" } }));
  ws.emit("message", JSON.stringify({ type: "status", state: "connected",
    detail: "Personal chat state connected" }));
  assert.deepEqual(seen.statuses.at(-1),
    { state: "connected", detail: "Personal chat state connected" });

  // Another workspace replaces the socket; the old one's events no longer count.
  chat.follow(["gamma"]);
  await settle();
  assert.equal(ws.closed, true);
  ws.emit("close");
  assert.equal(FakeSocket.opened.length, 2);
  assert.equal(seen.timers.length, 0);
});

test("a socket the server ended keeps its reason and is asked for again, ever more slowly",
  async () => {
    const { chat, seen } = harness([]);
    chat.follow(["alpha"]);
    await settle();
    const ws = FakeSocket.opened[0];
    ws.emit("message", JSON.stringify({ type: "status", state: "reconnecting",
      detail: "Personal chat authentication unavailable; log in again" }));
    ws.emit("close");
    assert.deepEqual(seen.statuses.at(-1), { state: "reconnecting",
      detail: "Personal chat authentication unavailable; log in again" });
    assert.equal(seen.timers[0].ms, 5000);
    seen.timers[0].f();
    await settle();
    FakeSocket.opened[1].emit("close");
    assert.equal(seen.timers[1].ms, 10000);
  });

test("a refused admission is shown and retried only when the server says when", async () => {
  const { chat, seen } = harness([
    { allowed: false, detail: "Personal chat capacity reached; close another view and retry",
      retryAfter: 5 },
    { allowed: false, detail: "Log in again to enable personal chat state", retryAfter: 0 },
  ]);
  chat.follow(["alpha"]);
  await settle();
  assert.equal(FakeSocket.opened.length, 0);
  assert.equal(seen.statuses.at(-1).detail,
    "Personal chat capacity reached; close another view and retry");
  assert.equal(seen.timers.length, 1);
  seen.timers[0].f();
  await settle();
  assert.equal(seen.statuses.at(-1).detail, "Log in again to enable personal chat state");
  assert.equal(seen.timers.length, 1);
  chat.close();
  assert.deepEqual(seen.statuses.at(-1), { state: "", detail: "" });
});
