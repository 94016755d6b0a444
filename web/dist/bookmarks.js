// Bookmarks: a chat line kept with up to five lines before it, written so the sync document
// accepts it whatever the line held. No DOM.
import { BOOKMARK_COMMANDS, CHANNEL, fitText, MAX_CONTEXT, validLogin } from "./sync_rules.js";
import { randomHex } from "./workspaces.js";

// One shown line (an entry of ChatLog) as a bookmark's line.
export function bookmarkLine(entry) {
  const text = [entry.system, entry.text].filter(Boolean).join(" ");
  const login = String(entry.login || "");
  return {
    id: fitText(entry.id, 200),
    command: BOOKMARK_COMMANDS.includes(entry.command) ? entry.command : "PRIVMSG",
    channel: entry.channel,
    login: validLogin(login) ? login : "",
    text: fitText(text, 1000),
    timestamp: Math.max(0, Math.floor(Number(entry.timestamp) || 0)),
    parent: "",
    root: "",
    target: "",
    duration: "",
    deleted: Boolean(entry.deleted),
  };
}

// A bookmark of `entry` with the lines before it in `context` (oldest first; the last five of
// the same channel are kept).
export function makeBookmark(entry, context, now, id = randomHex()) {
  if (!CHANNEL.test(entry.channel || "")) return null;
  const lines = context.filter((e) => e.channel === entry.channel && e !== entry)
    .slice(-MAX_CONTEXT).map(bookmarkLine);
  return {
    id,
    kind: lines.length ? "conversation" : "message",
    message: bookmarkLine(entry),
    context: lines,
    created: now,
    updated: now,
  };
}

export function addBookmark(doc, bookmark, limit = 200) {
  const bookmarks = [...(doc.bookmarks || []), bookmark];
  if (bookmarks.length > limit) {
    return { error: `You can keep at most ${limit} bookmarks; delete one first.` };
  }
  return { doc: { ...doc, bookmarks } };
}

export function removeBookmark(doc, id) {
  return { doc: { ...doc, bookmarks: (doc.bookmarks || []).filter((b) => b.id !== id) } };
}
