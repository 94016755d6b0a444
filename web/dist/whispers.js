// The whispers panel: for a signed-in account that granted whispers, one socket to
// /api/auth/whispers shows incoming whispers and the connection's status sentence. The server
// keeps one Twitch connection per account for all tabs; this tab only listens, and opens its
// socket again after it closes, with pauses that grow to 30 seconds.
const KEEP = 200;
const FIRST_PAUSE_MS = 1000;
const LONGEST_PAUSE_MS = 30000;

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

// The whisper an event carries, or null for anything else.
export function whisperOf(event) {
  const m = event?.type === "message" ? event.message : null;
  if (!m || m.command !== "WHISPER" || typeof m.text !== "string" || typeof m.id !== "string") return null;
  const name = typeof m.tags?.["display-name"] === "string" && m.tags["display-name"] ? m.tags["display-name"] : m.login;
  return { id: m.id, from: String(name || ""), login: String(m.login || ""), text: m.text, time: Number(m.timestamp) || 0 };
}

// The sentence a status event shows, or null for anything else.
export function statusOf(event) {
  if (event?.type !== "status") return null;
  return { state: String(event.state || ""), detail: String(event.detail || event.state || "") };
}

// The latest whispers, newest last, each ID once.
export class WhisperLog {
  constructor(keep = KEEP) {
    this.keep = keep;
    this.items = [];
    this.unread = 0;
  }

  // True when the whisper was new.
  add(w) {
    if (this.items.some((x) => x.id === w.id)) return false;
    this.items.push(w);
    if (this.items.length > this.keep) this.items.shift();
    this.unread++;
    return true;
  }

  read() {
    this.unread = 0;
  }
}

export function nextPause(pause) {
  return Math.min(pause * 2, LONGEST_PAUSE_MS);
}

function mount() {
  const log = new WhisperLog();
  const state = el("p", { className: "whispers-state", role: "status", ariaLive: "polite" }, "Connecting incoming whispers");
  const list = el("ol", { className: "whispers-log" });
  const dialog = el("dialog", { id: "whispers-dialog", className: "whispers-dialog", ariaLabel: "Whispers" },
    el("h2", {}, "Whispers"), state, list,
    el("form", { method: "dialog" }, el("button", { type: "submit" }, "Close")));
  const count = el("span", { className: "whispers-unread", hidden: true });
  const open = el("button", { id: "open-whispers", type: "button", ariaHasPopup: "dialog", onclick: () => {
    log.read();
    draw();
    dialog.showModal();
  } }, "Whispers", count);
  const draw = () => {
    count.hidden = log.unread === 0;
    count.textContent = ` ${log.unread}`;
    list.replaceChildren(...log.items.map((w) => el("li", { className: "whispers-line" },
      el("span", { className: "whispers-time" }, w.time ? new Date(w.time).toLocaleTimeString() : ""), " ",
      el("b", { title: w.login }, w.from), ": ", w.text)));
    list.scrollTop = list.scrollHeight;
  };
  document.body.append(dialog);
  (document.querySelector(".account") || document.body).prepend(open);

  let pause = FIRST_PAUSE_MS;
  const connect = () => {
    const ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/auth/whispers`);
    ws.onmessage = (ev) => {
      let event;
      try { event = JSON.parse(ev.data); } catch { return; }
      const status = statusOf(event);
      if (status) {
        state.textContent = status.detail;
        state.dataset.state = status.state;
        if (status.state === "connected") pause = FIRST_PAUSE_MS;
        return;
      }
      const w = whisperOf(event);
      if (w && log.add(w)) {
        if (dialog.open) log.read();
        draw();
      }
    };
    ws.onclose = () => {
      state.textContent = "Whispers disconnected; reconnecting";
      state.dataset.state = "reconnecting";
      setTimeout(connect, pause);
      pause = nextPause(pause);
    };
  };
  connect();
}

async function start() {
  const session = await fetch("/api/auth/session", { cache: "no-store" }).then((r) => r.json()).catch(() => null);
  if (session?.authenticated !== true || session.whispersEnabled !== true) return;
  mount();
}

if (typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
