// Chat logic without the page: channel lists, the ordered and bounded line log, colours,
// times and reconnection pauses. No DOM and no imports, so it runs as is under node's tests.

export const MAX_CHANNELS = 24;
const CHANNEL_NAME = /^[a-z0-9_]{1,25}$/;

// The server's own channel-list rules, so a bad list is refused before any socket opens:
// lower-cased, at most `limit` (and 24) pieces counted before trimming, each piece a login,
// repeats dropped in order. Answers {channels} or {error} with the server's wording.
export function parseChannels(raw, limit = MAX_CHANNELS) {
  const pieces = String(raw).toLowerCase().split(",");
  if (pieces.length > limit || pieces.length > MAX_CHANNELS) {
    return { error: `choose at most ${limit} workspace channels` };
  }
  const channels = [];
  for (const piece of pieces) {
    const name = piece.trim();
    if (!CHANNEL_NAME.test(name)) return { error: "invalid channel name" };
    if (!channels.includes(name)) channels.push(name);
  }
  return { channels };
}

// The page's address of the public chat socket: same host, wss under https.
export function chatSocketURL(location, channels) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/api/chat?channels=${channels.join(",")}`;
}

export function admissionURL(channels) {
  return `/api/chat-admission?channels=${channels.join(",")}`;
}

// Pauses between socket attempts: 1, 2, 4 ... seconds, at most 30.
export function nextPause(previousMs) {
  if (!previousMs) return 1000;
  return Math.min(previousMs * 2, 30000);
}

// The server's pause before its next Twitch attempt, after the `count`-th "reconnecting" of
// one socket: the same doubling, never started over while that socket lives.
export function upstreamPause(count) {
  let pause = 0;
  for (let i = 0; i < count; i++) pause = nextPause(pause);
  return pause;
}

// A lost connection, for the page to show apart from the ordinary status line: Twitch's
// (the server says "reconnecting") or the page's own socket to the server ("waiting", with
// the page's pause in `retryIn`). Fed every status of the view in order with the time; a new
// socket starts with "checking". notice() answers null, or {what, retryAt} where retryAt is 0
// while an attempt runs.
export class LostConnection {
  constructor() {
    this.reconnects = 0;
    this.lost = null;
  }

  update({ state, retryIn = 0 }, now) {
    switch (state) {
      case "checking":
        this.reconnects = 0;
        if (this.lost) this.lost.retryAt = 0;
        break;
      case "reconnecting":
        this.reconnects += 1;
        this.lost = { what: "twitch", retryAt: now + upstreamPause(this.reconnects) };
        break;
      case "waiting":
        this.lost = { what: "server", retryAt: now + retryIn };
        break;
      case "connecting":
        if (this.lost) this.lost.retryAt = 0;
        break;
      default: // connected, refused (which has its own words)
        this.lost = null;
    }
    return this.lost;
  }

  notice() {
    return this.lost;
  }

  // The words for `now`, or "" when nothing is lost.
  text(now) {
    if (!this.lost) return "";
    const what = this.lost.what === "twitch" ? "Twitch chat" : "the chat server";
    const seconds = Math.ceil((this.lost.retryAt - now) / 1000);
    if (!this.lost.retryAt || seconds <= 0) return `Connection to ${what} lost. Reconnecting…`;
    return `Connection to ${what} lost. Retrying in ${seconds} second${seconds === 1 ? "" : "s"}.`;
  }
}

export function formatTime(ms, format = "24h") {
  if (!ms) return "";
  const d = new Date(ms);
  const pad = (n) => String(n).padStart(2, "0");
  if (format === "12h") return `${d.getHours() % 12 || 12}:${pad(d.getMinutes())}`;
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// --- colours ---

export function parseColor(text) {
  const m = /^#?([0-9a-f]{6})$/i.exec(text || "");
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

function toHex(rgb) {
  return "#" + rgb.map((c) => Math.round(c).toString(16).padStart(2, "0")).join("");
}

function luminance(rgb) {
  const [r, g, b] = rgb.map((c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Users without a colour of their own get one of these, chosen by login.
const PALETTE = ["#ff4f4f", "#4f8fff", "#3fbf3f", "#d9822b", "#b05fe0", "#2fb6b6", "#e0559b",
  "#c9b22c", "#6c7bff", "#5fbf8f"];

function paletteColor(login) {
  let h = 0;
  for (const ch of login || "") h = (h * 31 + ch.charCodeAt(0)) >>> 0;
  return parseColor(PALETTE[h % PALETTE.length]);
}

// The name colour a user chose, moved toward white (dark background) or black (light one)
// until it reads against `background` with at least `minContrast`. Busy chats repeat a few
// hundred speakers, so answers are remembered.
const readable = new Map();
export function readableColor(tagColor, login, background, minContrast = 4.5) {
  const key = `${tagColor}|${tagColor ? "" : login}|${background}|${minContrast}`;
  let color = readable.get(key);
  if (color === undefined) {
    color = computeReadable(tagColor, login, background, minContrast);
    if (readable.size >= 4096) readable.delete(readable.keys().next().value);
    readable.set(key, color);
  }
  return color;
}

function computeReadable(tagColor, login, background, minContrast) {
  const base = parseColor(tagColor) || paletteColor(login);
  const bg = parseColor(background) || [0, 0, 0];
  const target = luminance(bg) < 0.5 ? [255, 255, 255] : [0, 0, 0];
  for (let step = 0; step <= 10; step++) {
    const t = step / 10;
    const mixed = base.map((c, i) => c + (target[i] - c) * t);
    if (contrast(mixed, bg) >= minContrast) return toHex(mixed);
  }
  return toHex(target);
}

// --- lines ---

const ACTION = /^\u0001ACTION (.*)\u0001$/s;

// The shown form of one chat line, or null for lines that only change others or are not shown.
export function entryFor(message, replay) {
  const tags = message.tags || {};
  const base = {
    id: message.id || "",
    command: message.command,
    channel: message.channel,
    userID: tags["user-id"] || "",
    login: message.login,
    name: displayName(tags["display-name"], message.login),
    color: tags.color || "",
    emotesTag: tags.emotes || "",
    badgesTag: tags.badges || "",
    timestamp: message.timestamp || 0,
    replay: Boolean(replay),
    deleted: false,
  };
  switch (message.command) {
    case "PRIVMSG": {
      const action = ACTION.exec(message.text);
      return { ...base, kind: action ? "action" : "chat", text: action ? action[1] : message.text };
    }
    case "USERNOTICE":
      return { ...base, kind: "usernotice", system: tags["system-msg"] || "", text: message.text };
    case "NOTICE":
      return { ...base, kind: "notice", name: "", system: message.text, text: "" };
    case "CLEARCHAT":
      return { ...base, kind: "notice", name: "", login: "", text: "", system: clearText(message) };
    default:
      return null;
  }
}

function displayName(display, login) {
  const name = (display || "").trim();
  if (!name) return login || "";
  if (login && name.toLowerCase() !== login) return `${name} (${login})`;
  return name;
}

function clearText(message) {
  const target = message.text;
  if (!target) return "Chat was cleared by a moderator.";
  const seconds = message.tags && message.tags["ban-duration"];
  if (seconds) return `${target} was timed out for ${seconds} seconds.`;
  return `${target} was banned.`;
}

function entryKey(message) {
  if (message.id) return message.id;
  return [message.command, message.channel, message.timestamp, message.login, message.text].join(
      "\u0000");
}

// The lines of one view, ordered by timestamp (arrival order among equal ones), at most
// `limit` of them. History may arrive after newer live lines and again after a reconnection,
// and a CLEARCHAT or CLEARMSG may come before the line it removes, so both are remembered.
// apply() answers what changed, for the page to mirror:
//   {kind: "insert", entry}          (its place: its index in `entries`)
//   {kind: "update", entry}          (entry.deleted changed)
//   {kind: "remove", entry}
export class ChatLog {
  constructor({ limit = 500, notices = true } = {}) {
    this.limit = limit;
    this.notices = notices;
    this.entries = [];
    this.keys = new Set();
    this.clears = [];
    this.deletedIDs = [];
    this.added = 0; // lines ever added: each line's serial, for alternating backgrounds
  }

  apply(message, replay = false) {
    if (message.command === "CLEARMSG") {
      return this.deleteID(message.tags && message.tags["target-msg-id"]);
    }
    const changes = [];
    if (message.command === "CLEARCHAT") changes.push(...this.clear(message));
    const entry = entryFor(message, replay);
    if (!entry || (!this.notices && entry.kind === "notice")) return changes;
    const key = entryKey(message);
    if (this.keys.has(key)) return changes;
    entry.key = key;
    entry.serial = this.added++;
    entry.deleted = this.isDeleted(entry);
    const at = this.position(entry.timestamp);
    if (at === 0 && this.entries.length >= this.limit) return changes;
    this.entries.splice(at, 0, entry);
    this.keys.add(key);
    changes.push({ kind: "insert", entry });
    while (this.entries.length > this.limit) {
      const old = this.entries.shift();
      this.keys.delete(old.key);
      changes.push({ kind: "remove", entry: old });
    }
    return changes;
  }

  // After the last entry whose timestamp is not later than `ts`.
  position(ts) {
    let lo = 0;
    let hi = this.entries.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.entries[mid].timestamp <= ts) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  deleteID(id) {
    if (!id) return [];
    remember(this.deletedIDs, id, this.limit);
    return this.mark((e) => e.id === id);
  }

  clear(message) {
    const rule = { channel: message.channel, login: message.text, timestamp: message.timestamp };
    remember(this.clears, rule, 100);
    return this.mark((e) => clears(rule, e));
  }

  isDeleted(entry) {
    if (entry.kind === "notice") return false;
    if (entry.id && this.deletedIDs.includes(entry.id)) return true;
    return this.clears.some((rule) => clears(rule, entry));
  }

  mark(match) {
    const changes = [];
    for (const e of this.entries) {
      if (e.kind !== "notice" && !e.deleted && match(e)) {
        e.deleted = true;
        changes.push({ kind: "update", entry: e });
      }
    }
    return changes;
  }
}

// A whole-channel clear, or one user's, reaches back to lines sent up to its own time.
function clears(rule, entry) {
  if (entry.channel !== rule.channel || entry.timestamp > rule.timestamp) return false;
  return !rule.login || entry.login === rule.login;
}

function remember(list, item, max) {
  list.push(item);
  if (list.length > max) list.shift();
}
