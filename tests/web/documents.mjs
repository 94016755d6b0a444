// Documents as the client builds them, each with the client's verdict: the node tests check the
// verdicts, and the whole-process test sends every document to the server, which must agree.
import { client } from "./client.mjs";

const { emptyDocument, addWorkspace, setChannels, renameWorkspace, removeWorkspace, workspace } =
  await client("workspaces.js");
const { writePreference, preferenceGroups } = await client("prefs.js");
const { makeBookmark, addBookmark } = await client("bookmarks.js");
const { documentProblem } = await client("sync_rules.js");

const NOW = 1700000000000;
const line = (id, channel, text, ts, extra = {}) =>
  ({ id, command: "PRIVMSG", channel, login: "viewer", text, timestamp: ts, ...extra });

function built() {
  let doc = emptyDocument(preferenceGroups(null));
  doc = addWorkspace(doc, { name: "Main", channels: "abc, #def", limit: 24, id: "w1" }).doc;
  doc = addWorkspace(doc, { name: "  Speedruns ", channels: "ghi", limit: 24, id: "w2" }).doc;
  doc = setChannels(doc, "w1", "def,abc,xyz", 24).doc;
  doc = renameWorkspace(doc, "w2", "Läufe 🏃").doc;
  doc = { ...doc, preferences: writePreference(doc.preferences, "fontSize", 99) };
  doc = { ...doc, preferences: writePreference(doc.preferences, "timestampFormat", "12h") };
  const context = [1, 2, 3, 4, 5, 6].map((n) => line(`c${n}`, "abc", `before ${n}`, NOW + n));
  const action = line("m1", "abc", "\u0001ACTION waves\u0001 <b>" + "é".repeat(1200), NOW + 9,
    { login: "Viewer", deleted: true });
  doc = addBookmark(doc, makeBookmark(action, [line("o1", "def", "other", NOW), ...context], NOW,
    "b1")).doc;
  return doc;
}

const base = built();
const many = (n) => Array.from({ length: n }, (_, i) =>
  workspace({ id: `w${i}`, name: `W${i}`, channels: ["abc"] }));
const deep = (n) => (n ? { rules: { rules: [deep(n - 1)] } } : {});
const withWorkspace = (change) => ({ ...base, workspaces: [{ ...base.workspaces[0], ...change }] ,
  activeWorkspace: base.workspaces[0].id });

// [name, document, the client's verdict: "" or the server's sentence]
export const documents = [
  ["built by edits", base, ""],
  ["only an empty bookmark list", { format: "tavvik-device-sync", version: 1, bookmarks: [] }, ""],
  ["no record kind", { format: "tavvik-device-sync", version: 1 },
    "select supported sync records"],
  ["twenty workspaces", { ...base, workspaces: many(20), activeWorkspace: "w3" }, ""],
  ["twenty-one workspaces", { ...base, workspaces: many(21), activeWorkspace: "w3" },
    "select supported sync records"],
  ["target elsewhere", withWorkspace({ target: "nope" }), "invalid workspace target"],
  ["channel twice", withWorkspace({ channels: ["abc", "abc"], target: "abc" }),
    "invalid workspace channels"],
  ["25 channels", withWorkspace({ channels: Array.from({ length: 25 }, (_, i) => `c${i}`),
    target: "c0" }), "invalid portable workspace"],
  ["blank name", withWorkspace({ name: "\u3000 " }), "invalid portable workspace"],
  ["name of 61 characters", withWorkspace({ name: "n".repeat(61) }),
    "invalid portable workspace"],
  ["a reader", withWorkspace({ readers: [{}] }), "invalid portable workspace"],
  ["unknown display key", withWorkspace({ settings: { version: 1, display: { nope: 1 } } }),
    "invalid portable workspace"],
  ["split tabs in extras", withWorkspace({ settings: { version: 1, extras: { splits: {
    tabs: [{ id: "t", panes: [{ id: "p", channels: ["abc"], reader: null }] }],
    closed: [{ kind: "tab", tab: { id: "x" } }] } } } }), ""],
  ["closed window", withWorkspace({ settings: { version: 1, extras: { splits: {
    closed: [{ kind: "window" }] } } } }), "invalid portable workspace"],
  ["bad focus", withWorkspace({ focus: "chat" }), "invalid workspace focus"],
  ["active names nothing", { ...base, activeWorkspace: "gone" },
    "active workspace is not selected"],
  ["four preference groups", { ...base, preferences: { display: {}, presentation: {},
    picker: {}, provider: {} } }, "invalid portable preferences"],
  ["number too large", { ...base, preferences: { ...base.preferences,
    display: { size: 1e16 } } }, "invalid portable preferences"],
  ["largest number", { ...base, preferences: { ...base.preferences,
    display: { size: 8640000000000000 } } }, ""],
  ["nested null", { ...base, preferences: { ...base.preferences,
    provider: { cosmetics: null } } }, "invalid portable preferences"],
  ["bookmark line before 1970", { ...base, bookmarks: [{ ...base.bookmarks[0],
    message: { ...base.bookmarks[0].message, timestamp: -1 } }] }, "invalid public bookmark"],
  ["context from another channel", { ...base, bookmarks: [{ ...base.bookmarks[0],
    context: [{ ...base.bookmarks[0].message, channel: "def" }] }] },
    "invalid public bookmark context"],
  ["bookmark id twice", { ...base, bookmarks: [base.bookmarks[0], base.bookmarks[0]] },
    "invalid public bookmark"],
  ["control character in a line", { ...base, bookmarks: [{ ...base.bookmarks[0],
    message: { ...base.bookmarks[0].message, text: "a\u0001b" } }] }, "invalid public bookmark"],
  ["201 bookmarks", { ...base, bookmarks: Array.from({ length: 201 },
    (_, i) => ({ ...base.bookmarks[0], id: `b${i}` })) }, "sync collection exceeds limit"],
  ["unknown member", { ...base, theme: "dark" }, "invalid public sync document"],
  ["seventeen levels", withWorkspace({ settings: { version: 1, extras: deep(8) } }),
    "sync structure exceeds depth limit"],
  ["removed down to nothing", removeWorkspace(removeWorkspace({ format: "tavvik-device-sync",
    version: 1, workspaces: base.workspaces }, "w1").doc, "w2").doc,
  "select supported sync records"],
];

// Run as a script: one JSON line per document for the server-side test.
if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split("/").pop())) {
  for (const [name, document] of documents) {
    process.stdout.write(JSON.stringify({ name, document, problem: documentProblem(document) }) +
      "\n");
  }
}
