// The client's state logic: workspace edits, the sync document it builds and the server's rules
// it mirrors, the merge after another device saved first, the save protocol, and badge lookups.
import assert from "node:assert/strict";
import { test } from "node:test";

import { client } from "./client.mjs";
import { documents } from "./documents.mjs";

const ws = await client("workspaces.js");
const { documentProblem, validText } = await client("sync_rules.js");
const { mergeDocuments } = await client("merge.js");
const { AccountDocuments, LocalDocuments } = await client("sync.js");
const { BadgeLookup } = await client("cosmetics.js");
const { readPreferences, writePreference, preferenceGroups } = await client("prefs.js");
const { makeBookmark } = await client("bookmarks.js");
const paneModule = await client("pane.js");

test("the client's verdict on each document, in the server's words", () => {
  for (const [name, doc, want] of documents) assert.equal(documentProblem(doc), want, name);
});

test("text rule counts code points, refuses control characters and lone surrogates", () => {
  const cases = [["é".repeat(60), 60, true], ["é".repeat(61), 60, false],
    ["🏃".repeat(60), 60, true], ["tab\tand\r\nlines", 60, true], ["bell\u0007", 60, false],
    ["del\u007f", 60, false], ["half \ud83c", 60, false], ["\udfc3 half", 60, false]];
  for (const [s, max, want] of cases) assert.equal(validText(s, max), want, JSON.stringify(s));
});

function start() {
  let doc = ws.emptyDocument(preferenceGroups(null));
  doc = ws.addWorkspace(doc, { name: "Main", channels: "a,b,c,d,e,f,g,h", limit: 24, id: "w1" })
    .doc;
  return doc;
}

test("workspace edits keep a document the server accepts, or say why not", () => {
  let doc = start();
  const step = (r) => {
    assert.equal(r.error, undefined, r.error);
    assert.equal(documentProblem(r.doc), "", JSON.stringify(r.doc));
    doc = r.doc;
    return doc;
  };
  const refused = (r, want) => assert.match(r.error || "", want);

  step(ws.addWorkspace(doc, { name: "Second", channels: "x", limit: 24, id: "w2" }));
  assert.equal(doc.activeWorkspace, "w2");
  refused(ws.addWorkspace(doc, { name: " ", channels: "x", limit: 24 }), /Name the workspace/);
  refused(ws.addWorkspace(doc, { name: "n", channels: "a,b,c", limit: 2 }), /at most 2/);
  refused(ws.addWorkspace(doc, { name: "n", channels: "no way", limit: 24 }), /invalid channel/);
  refused(ws.renameWorkspace(doc, "w2", "x".repeat(61)), /at most 60/);
  step(ws.renameWorkspace(doc, "w2", " Renamed "));
  assert.equal(doc.workspaces[1].name, "Renamed");
  step(ws.moveWorkspace(doc, "w2", -5));
  assert.deepEqual(doc.workspaces.map((w) => w.id), ["w2", "w1"]);

  // Panes: the first six channels; showing the eighth puts it in the sixth place.
  const main = () => doc.workspaces.find((w) => w.id === "w1");
  assert.deepEqual(ws.visibleChannels(main(), 6), ["a", "b", "c", "d", "e", "f"]);
  step(ws.showChannel(doc, "w1", "h", 6));
  assert.deepEqual(main().channels, ["a", "b", "c", "d", "e", "h", "f", "g"]);
  step(ws.moveChannel(doc, "w1", "a", 1));
  step(ws.setTarget(doc, "w1", "g"));
  step(ws.removeChannel(doc, "w1", "g"));
  assert.equal(main().target, "b", "the target moves to a channel still there");
  refused(ws.addChannel(doc, "w1", "#B", 24), /already/);
  step(ws.addChannel(doc, "w1", "#New_One", 24));
  assert.deepEqual(main().channels, ["b", "a", "c", "d", "e", "h", "f", "new_one"]);
  refused(ws.addChannel(doc, "w1", "more", 8), /at most 8/);
  step(ws.setChannels(doc, "w1", "c, a", 24));
  assert.deepEqual([main().channels, main().target], [["c", "a"], "c"]);
  refused(ws.removeChannel(ws.setChannels(doc, "w1", "c", 24).doc, "w1", "c"), /at least one/);

  step(ws.selectWorkspace(doc, "w1"));
  step(ws.removeWorkspace(doc, "w1"));
  assert.equal(doc.activeWorkspace, "w2");
  for (let i = doc.workspaces.length; i < 20; i++) {
    step(ws.addWorkspace(doc, { name: `W${i}`, channels: "z", limit: 24 }));
  }
  refused(ws.addWorkspace(doc, { name: "one too many", channels: "z", limit: 24 }), /at most 20/);
});

test("preferences are read leniently and written into the five groups, keeping others' keys", () => {
  const theirs = { display: { size: "big", colour: "x" }, presentation: { historyLimit: 5000,
    showTimestamps: false, timestampFormat: "iso" }, picker: { zoom: 2 }, provider: {},
  links: {} };
  const read = readPreferences(theirs);
  assert.equal(read.fontSize, 14);
  assert.equal(read.historyLimit, 800);
  assert.equal(read.showTimestamps, false);
  assert.equal(read.timestampFormat, "24h");
  const written = writePreference(writePreference(theirs, "cosmeticsFFZ", false), "fontSize", 3);
  assert.deepEqual(written.provider, { cosmetics: { FFZ: false } });
  assert.equal(written.display.size, 10);
  assert.equal(written.display.colour, "x");
  assert.deepEqual(written.picker, { zoom: 2 });
  assert.deepEqual(Object.keys(writePreference(null, "alternating", true)).sort(),
    ["display", "links", "picker", "presentation", "provider"]);
});

test("a bookmark keeps the five lines before it from its channel", () => {
  const entry = (id, channel, ts, more = {}) =>
    ({ id, command: "PRIVMSG", channel, login: "someone", text: `t ${id}`, timestamp: ts,
      ...more });
  const lines = [1, 2, 3, 4, 5, 6, 7].map((n) => entry(`l${n}`, n === 7 ? "other" : "abc", n));
  const notice = entry("", "abc", 9, { command: "NOTICE", login: "", text: "",
    system: "Slow mode on." });
  const b = makeBookmark(notice, lines, 100, "bm");
  assert.deepEqual(b.context.map((m) => m.id), ["l2", "l3", "l4", "l5", "l6"]);
  assert.equal(b.message.text, "Slow mode on.");
  assert.equal(b.kind, "conversation");
  assert.equal(makeBookmark(lines[0], [], 100, "b").kind, "message");
  const doc = { format: "tavvik-device-sync", version: 1, bookmarks: [b] };
  assert.equal(documentProblem(doc), "");
});

// Two devices edit the same document read at one revision.
function devices() {
  const base = ws.addWorkspace(start(), { name: "Other", channels: "x,y", limit: 24, id: "w2" })
    .doc;
  return { base, mine: base, theirs: base };
}

test("merging keeps what each device changed", () => {
  const cases = [
    ["each adds a workspace", (d) => {
      d.mine = ws.addWorkspace(d.mine, { name: "Mine", channels: "m", limit: 24, id: "m" }).doc;
      d.theirs = ws.addWorkspace(d.theirs, { name: "Theirs", channels: "t", limit: 24,
        id: "t" }).doc;
    }, (doc) => assert.deepEqual(doc.workspaces.map((w) => w.id), ["w1", "w2", "t", "m"])],
    ["both edit one workspace's channels", (d) => {
      d.mine = ws.setChannels(d.mine, "w2", "x,y,mine", 24).doc;
      d.theirs = ws.setChannels(d.theirs, "w2", "y,theirs", 24).doc;
    }, (doc) => assert.deepEqual(doc.workspaces[1].channels, ["y", "theirs", "mine"])],
    ["a rename here, a channel there", (d) => {
      d.mine = ws.renameWorkspace(d.mine, "w2", "Mine").doc;
      d.theirs = ws.addChannel(d.theirs, "w2", "z", 24).doc;
    }, (doc) => assert.deepEqual([doc.workspaces[1].name, doc.workspaces[1].channels],
      ["Mine", ["x", "y", "z"]])],
    ["removed there, untouched here", (d) => {
      d.theirs = ws.removeWorkspace(d.theirs, "w2").doc;
    }, (doc) => assert.deepEqual(doc.workspaces.map((w) => w.id), ["w1"])],
    ["removed there, renamed here: the rename survives", (d) => {
      d.theirs = ws.removeWorkspace(d.theirs, "w2").doc;
      d.mine = ws.renameWorkspace(d.mine, "w2", "Still here").doc;
    }, (doc) => assert.equal(doc.workspaces[1].name, "Still here")],
    ["preferences key by key", (d) => {
      d.mine = { ...d.mine, preferences: writePreference(d.mine.preferences, "fontSize", 18) };
      d.theirs = { ...d.theirs, preferences: writePreference(d.theirs.preferences,
        "showTimestamps", false) };
    }, (doc) => assert.deepEqual([readPreferences(doc.preferences).fontSize,
      readPreferences(doc.preferences).showTimestamps], [18, false])],
    ["both pass the workspace limit", (d) => {
      for (let i = 0; i < 10; i++) {
        d.mine = ws.addWorkspace(d.mine, { name: "m", channels: "m", limit: 24 }).doc;
        d.theirs = ws.addWorkspace(d.theirs, { name: "t", channels: "t", limit: 24 }).doc;
      }
    }, (doc) => assert.equal(doc.workspaces.length, 20)],
  ];
  for (const [name, edit, check] of cases) {
    const d = devices();
    edit(d);
    const merged = mergeDocuments(d.base, d.mine, d.theirs);
    assert.equal(documentProblem(merged), "", name);
    check(merged);
  }
});

// A server that keeps one document with revisions, as the sync API does.
function fakeServer() {
  const s = { revision: "0", document: null, puts: [], reads: 0, fail: [] };
  s.fetch = async (url, init = {}) => {
    const answer = (status, body) => ({ status, ok: status < 300, json: async () => body,
      text: async () => (typeof body === "string" ? body : JSON.stringify(body)) });
    if (init.method === "PUT") {
      const body = JSON.parse(init.body);
      s.puts.push({ ifMatch: init.headers["If-Match"], body, headers: init.headers });
      if (s.fail.length) return answer(...s.fail.shift());
      if (init.headers["If-Match"] !== `"${s.revision}"`) return answer(409, "conflict\n");
      s.revision = String(s.puts.length).padStart(32, "0");
      s.document = body.document;
      return answer(200, { revision: s.revision, updated: 1, document: s.document });
    }
    s.reads++;
    return answer(200, { revision: s.revision, updated: 1, document: s.document });
  };
  return s;
}

const settle = () => new Promise((r) => setTimeout(r, 0));
async function saved(sync) {
  while (sync.saving) await settle();
}

test("after another device saved first, the page reads, merges and saves both changes", async () => {
  const server = fakeServer();
  const d = devices();
  server.document = d.base;
  server.revision = "a".repeat(32);
  const merged = [];
  const sync = new AccountDocuments({ fetch: server.fetch, userID: "42", csrf: "tok",
    onMerged: (doc) => merged.push(doc) });
  assert.deepEqual((await sync.load()).doc, d.base);

  // The other device saves a new workspace meanwhile.
  server.document = ws.addWorkspace(d.base, { name: "There", channels: "t", limit: 24, id: "t" })
    .doc;
  server.revision = "b".repeat(32);
  sync.save(ws.renameWorkspace(d.base, "w1", "Here").doc);
  await saved(sync);

  assert.deepEqual(server.puts.map((p) => p.ifMatch), [`"${"a".repeat(32)}"`,
    `"${"b".repeat(32)}"`]);
  assert.notEqual(server.puts[0].body.requestID, server.puts[1].body.requestID);
  assert.match(server.puts[1].body.requestID, /^[a-f0-9]{32}$/);
  assert.deepEqual(server.puts[0].headers["X-CSRF-Token"], "tok");
  assert.deepEqual(server.puts[0].headers["X-Account-ID"], "42");
  assert.deepEqual(server.document.workspaces.map((w) => [w.id, w.name]),
    [["w1", "Here"], ["w2", "Other"], ["t", "There"]]);
  assert.deepEqual(merged.at(-1), server.document);
});

test("coming back to the page merges what another device saved meanwhile", async () => {
  const server = fakeServer();
  const d = devices();
  server.document = d.base;
  server.revision = "a".repeat(32);
  const sync = new AccountDocuments({ fetch: server.fetch, userID: "42", csrf: "tok" });
  await sync.load();
  assert.equal(await sync.refresh(d.base), null, "nothing new");
  server.document = ws.removeWorkspace(d.base, "w2").doc;
  server.revision = "b".repeat(32);
  const shown = await sync.refresh(ws.renameWorkspace(d.base, "w1", "Renamed here").doc);
  await saved(sync);
  assert.deepEqual(shown.workspaces.map((w) => [w.id, w.name]), [["w1", "Renamed here"]]);
  assert.deepEqual(server.document, shown);
  assert.deepEqual(server.puts.map((p) => p.ifMatch), [`"${"b".repeat(32)}"`]);
});

test("a document the server would refuse is never sent; refusals and retries say why", async () => {
  const server = fakeServer();
  const statuses = [];
  const timers = [];
  const sync = new AccountDocuments({ fetch: server.fetch, userID: "42", csrf: "tok",
    onStatus: (s) => statuses.push(s), setTimer: (f) => timers.push(f) });
  await sync.load();
  const big = { ...start(), workspaces: Array.from({ length: 21 },
    (_, i) => ws.workspace({ id: `w${i}`, name: "n", channels: ["a"] })) };
  delete big.activeWorkspace;
  assert.deepEqual(sync.save(big), { problem: "select supported sync records" });
  await saved(sync);
  assert.equal(server.puts.length, 0);

  // Busy, then refused: the same change is tried again with its request ID, and the refusal
  // is shown in the server's words.
  server.fail = [[503, "sync write unavailable or outcome uncertain\n"],
    [400, "invalid public sync document\n"]];
  sync.save(start());
  while (!timers.length) await settle();
  assert.match(statuses.at(-1).text, /^sync write unavailable or outcome uncertain Trying again/);
  timers.shift()();
  await saved(sync);
  assert.equal(server.puts[0].body.requestID, server.puts[1].body.requestID);
  assert.deepEqual(statuses.at(-1), { state: "refused", text: "invalid public sync document" });
});

test("signed out, documents live in the browser's storage and broken ones are ignored", () => {
  const items = new Map();
  const storage = { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v) };
  const local = new LocalDocuments(storage);
  assert.equal(local.load(), null);
  assert.deepEqual(local.save(start()), {});
  assert.deepEqual(local.load(), start());
  assert.deepEqual(local.save({ format: "tavvik-device-sync", version: 1 }),
    { problem: "select supported sync records" });
  items.set("murlow.document", "{not json");
  assert.equal(local.load(), null);
});

test("badge lookups of one frame go out together, 100 IDs at most, each ID once", async () => {
  const asked = [];
  let fail = false;
  const fetch = async (url) => {
    const ids = new URL(url, "http://x").searchParams.get("users").split(",");
    asked.push(ids.length);
    if (fail) throw new Error("offline");
    const badges = Object.fromEntries(ids.filter((id) => id.endsWith("7")).map((id) =>
      [id, [{ provider: "FFZ", url: "https://cdn.example/b.png", title: "Bot" },
        { provider: "FFZ", url: "http://insecure.example/b.png", title: "Dropped" }]]));
    return { ok: true, json: async () => ({ providers: ["FFZ"], badges, errors: [] }) };
  };
  let run = null;
  const lookup = new BadgeLookup({ fetch, schedule: (f) => (run = f) });
  const ids = Array.from({ length: 250 }, (_, i) => String(1000 + i));
  const answers = Promise.all([...ids, ...ids, "not-an-id"].map((id) => lookup.badges(id)));
  await run();
  const got = await answers;
  assert.deepEqual(asked, [100, 100, 50]);
  assert.deepEqual(got[7], [{ provider: "FFZ", url: "https://cdn.example/b.png", title: "Bot" }]);
  assert.deepEqual(got[8], []);
  assert.deepEqual(got.at(-1), []);
  // Cached, with or without badges.
  assert.deepEqual(await lookup.badges("1007"), got[7]);
  assert.deepEqual(lookup.known("1008"), []);
  assert.equal(asked.length, 3);
  // A failed lookup is not remembered.
  fail = true;
  const failed = lookup.badges("99");
  await run();
  assert.deepEqual(await failed, []);
  assert.equal(lookup.known("99"), undefined);
});

test("lines of one frame are applied together; a channel out of view counts its new lines", () => {
  const { ChannelFeed, FrameBatcher } = paneModule;
  const frames = [];
  const measured = [];
  const batcher = new FrameBatcher({ requestFrame: (f) => frames.push(f),
    drawn: (lines) => measured.push(lines) });
  const shown = new ChannelFeed("abc", 3);
  const mirrored = [];
  shown.pane = { mirror: (changes) => mirrored.push(changes.map((c) => [c.kind, c.entry.id])) };
  const hidden = new ChannelFeed("def", 3);
  const say = (id, channel, ts) => ({ id, command: "PRIVMSG", channel, login: "u", text: id,
    timestamp: ts, tags: {} });
  for (let i = 1; i <= 5; i++) batcher.push(shown, say(`a${i}`, "abc", i), false);
  batcher.push(hidden, say("h", "def", 1), true);
  batcher.push(hidden, say("d", "def", 2), false);
  assert.equal(frames.length, 1, "one frame asked for, however many lines");
  frames.shift()();
  assert.deepEqual(measured, [7]);
  assert.deepEqual(mirrored, [[["insert", "a1"], ["insert", "a2"], ["insert", "a3"],
    ["insert", "a4"], ["remove", "a1"], ["insert", "a5"], ["remove", "a2"]]]);
  assert.deepEqual(shown.log.entries.map((e) => e.id), ["a3", "a4", "a5"]);
  assert.equal(hidden.unread, 1, "history is not new");
  shown.setLimit(1);
  assert.deepEqual(shown.log.entries.map((e) => e.id), ["a5"]);
  batcher.push(shown, say("a4", "abc", 4), false);
  frames.shift()();
  assert.deepEqual(mirrored.at(-1), [], "a line trimmed away does not come back older");
});
