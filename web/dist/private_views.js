// The account-private moderation views of one channel: the AutoMod queue, suspicious-user
// signals and the user's own held messages. Each is a server-sent stream of whole snapshots
// that hold only what arrived while the view was open; a snapshot replaces the last one. No
// DOM here: the page (automod.js) draws what these functions read.

const CHANNEL = /^[a-z0-9_]{1,25}$/;
const MAX_ROWS = 100;
const MAX_EVENT_CHARS = 300000;
const CLOSED = 2; // EventSource.CLOSED, also where no EventSource exists

export const VIEWS = {
  automod: { title: "AutoMod queue", route: "/api/auth/automod/events", format: "tavvik-private-automod",
    consent: "moderator:manage:automod", signIn: "automod=read" },
  suspicious: { title: "Suspicious users", route: "/api/auth/suspicious/events",
    format: "tavvik-private-suspicious", consent: "moderator:read:suspicious_users", signIn: "suspicious=read" },
  "user-holds": { title: "Your held messages", route: "/api/auth/user-holds/events",
    format: "tavvik-private-user-holds", consent: "user:read:chat", signIn: "feedback=read" },
};

export const isChannel = (c) => CHANNEL.test(String(c ?? ""));

// The page that shows `view` of `channel`.
export function privateViewAddress(channel, view = "automod") {
  const q = new URLSearchParams({ channel });
  if (view !== "automod") q.set("view", view);
  return `/automod.html?${q}`;
}

// The stream address of `view` of `channel`.
export function streamAddress(view, channel) {
  return `${VIEWS[view].route}?${new URLSearchParams({ channel })}`;
}

const text = (v) => (typeof v === "string" ? v : "");
const time = (v) => (Number.isSafeInteger(v) && v > 0 ? v : 0);
const texts = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);

const ROW_READERS = {
  automod: (r) => (text(r.id) && text(r.eventID) && text(r.userID) ? { id: r.id, eventID: r.eventID,
    userID: r.userID, login: text(r.login), text: text(r.text), reason: text(r.reason), at: time(r.at),
    status: text(r.status) } : null),
  suspicious: (r) => (text(r.userID) ? { userID: r.userID, login: text(r.login), status: text(r.status),
    text: text(r.text), messageID: text(r.messageID), eventID: text(r.eventID), at: time(r.at),
    types: texts(r.types), shared: texts(r.shared), evaluation: text(r.evaluation) } : null),
  "user-holds": (r) => (text(r.id) ? { id: r.id, eventID: text(r.eventID), text: text(r.text),
    status: text(r.status), at: time(r.at) } : null),
};

// The snapshot event `data` of `view`, checked and with its rows in showing order; null when it
// is not one.
export function readSnapshot(data, view) {
  if (typeof data !== "string" || data.length > MAX_EVENT_CHARS || !VIEWS[view]) return null;
  let v;
  try {
    v = JSON.parse(data);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object" || v.format !== VIEWS[view].format || !Array.isArray(v.rows) ||
      !["live", "connecting", "unavailable"].includes(v.state)) {
    return null;
  }
  const rows = v.rows.slice(0, MAX_ROWS).filter((r) => r && typeof r === "object").map(ROW_READERS[view])
    .filter(Boolean);
  return { account: text(v.account), channel: text(v.channel), broadcasterID: text(v.broadcasterID),
    epoch: text(v.epoch), state: v.state, active: v.active === true, detail: text(v.detail),
    rows: orderRows(view, rows) };
}

const byteOrder = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

// Queues read oldest first; suspicious users newest signal first.
export function orderRows(view, rows) {
  const sorted = [...rows];
  if (view === "suspicious") sorted.sort((a, b) => b.at - a.at || byteOrder(a.userID, b.userID));
  else sorted.sort((a, b) => a.at - b.at || byteOrder(a.id, b.id));
  return sorted;
}

// The view's state in a few words; the snapshot's own detail is shown beside it.
export function stateText(snapshot) {
  if (!snapshot) return "Connecting…";
  return { live: "Live", connecting: "Connecting…", unavailable: "Unavailable" }[snapshot.state];
}

// How long ago `at` was, coarsely.
export function ageText(at, now) {
  if (!at) return "";
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h`;
}

const ROW_STATUS = {
  automod: { held: "Held", pending: "Pending: sent to Twitch, waiting for its answer",
    uncertain: "Uncertain: Twitch did not confirm; check Twitch" },
  suspicious: { no_treatment: "No treatment", active_monitoring: "Monitored", restricted: "Restricted" },
  "user-holds": { held: "Held for review", approved: "Approved", denied: "Denied", invalid: "No longer held" },
};

export function rowStatusText(view, row) {
  return ROW_STATUS[view][row.status] || row.status;
}

const SUSPICION = { manually_added: "added by a moderator", ban_evader: "ban evader",
  banned_in_shared_channel: "banned in a shared channel", detected_sus_chatter: "detected by Twitch" };

// The cells of one row, as text, in the order of the view's headings.
export const HEADINGS = {
  automod: ["Sender", "Message", "Reason", "Age", "Status"],
  suspicious: ["User", "Treatment", "Why", "Ban evasion", "Message", "Age"],
  "user-holds": ["Message", "Status", "Age"],
};

export function rowCells(view, row, now) {
  const age = ageText(row.at, now);
  if (view === "automod") return [row.login, row.text, row.reason, age, rowStatusText(view, row)];
  if (view === "suspicious") {
    const why = row.types.map((t) => SUSPICION[t] || t);
    if (row.shared.length) why.push(`banned in ${row.shared.length} shared channel${row.shared.length > 1 ? "s" : ""}`);
    return [row.login, rowStatusText(view, row), why.join(", "), row.evaluation, row.text, age];
  }
  return [row.text, rowStatusText(view, row), age];
}

// One open view: snapshots as they come, until the server ends the view or refuses it. The
// browser's own retry covers a dropped connection; a view the server ended is not reopened on
// its own, since a new one starts empty and counts against the account's stream requests.
export class PrivateStream {
  constructor({ view, channel, EventSource, onSnapshot, onEnd, onRetrying = () => {} }) {
    Object.assign(this, { view, channel, EventSource, onSnapshot, onEnd, onRetrying });
    this.source = null;
  }

  open() {
    this.close();
    const source = new this.EventSource(streamAddress(this.view, this.channel));
    this.source = source;
    source.addEventListener("snapshot", (ev) => {
      const snapshot = readSnapshot(ev.data, this.view);
      if (!snapshot || this.source !== source) return;
      this.onSnapshot(snapshot);
      if (snapshot.state === "unavailable") {
        this.close();
        this.onEnd({ refused: false });
      }
    });
    source.onerror = () => {
      if (this.source !== source) return;
      // Closed for good only when an answer was not a stream: a refusal.
      if (source.readyState === CLOSED) {
        this.close();
        this.onEnd({ refused: true });
      } else {
        this.onRetrying();
      }
    };
  }

  close() {
    this.source?.close();
    this.source = null;
  }
}
