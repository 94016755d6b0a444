// The page side of a chat view: lines in the DOM (always as text, never as markup) and the
// one socket of the view with its admission check and reconnection pauses.
import { admissionURL, ChatLog, chatSocketURL, nextPause } from "./chat.js";
import { pageBackground, renderLine } from "./line.js";

// Mirrors a ChatLog into `container`. Deleted lines are either shown as deleted ("mark") or
// taken off the page ("remove", for the overlay: nothing removed by moderators stays on
// stream). The container keeps its newest lines in view by itself (aligned to its end), so a
// line costs no measuring of the page.
export class ChatView {
  constructor(container, { limit = 500, notices = true, deleted = "mark", minContrast = 4.5 } = {}) {
    this.container = container;
    this.options = { limit, notices, deleted, minContrast };
    this.reset([]);
  }

  reset(channels) {
    this.log = new ChatLog({ limit: this.options.limit, notices: this.options.notices });
    this.elements = new Map();
    this.showChannel = channels.length > 1;
    this.container.replaceChildren();
    this.background = pageBackground(this.container);
  }

  apply(message, replay) {
    for (const change of this.log.apply(message, replay)) {
      if (change.kind === "insert") this.insert(change.entry);
      else if (change.kind === "update") this.update(change.entry);
      else this.remove(change.entry);
    }
  }

  insert(entry) {
    const el = this.render(entry);
    this.elements.set(entry, el);
    this.container.insertBefore(el, this.nextElement(entry));
    if (entry.deleted) this.update(entry);
  }

  // The element of the first later line still on the page (removed lines have none).
  nextElement(entry) {
    const entries = this.log.entries;
    for (let i = entries.indexOf(entry) + 1; i < entries.length; i++) {
      const el = this.elements.get(entries[i]);
      if (el) return el;
    }
    return null;
  }

  update(entry) {
    if (this.options.deleted === "remove") {
      this.remove(entry);
      return;
    }
    const el = this.elements.get(entry);
    if (!el) return;
    el.classList.add("deleted");
    const text = el.querySelector(".text");
    if (text) text.textContent = "message deleted";
  }

  remove(entry) {
    const el = this.elements.get(entry);
    if (el) el.remove();
    this.elements.delete(entry);
  }

  render(entry) {
    return renderLine({ ...entry, deleted: false }, {
      showChannel: this.showChannel,
      background: this.background,
      minContrast: this.options.minContrast,
    });
  }
}

// One view's socket. Before each attempt it asks /api/chat-admission, because a refused
// WebSocket upgrade tells the page nothing: the admission answer carries the server's reason.
// A socket that closes is opened again after a growing pause; the pause starts over once the
// server says "connected". onStatus gets {state, detail}; states are the server's own
// (connecting, connected, reconnecting) and the page's: checking, waiting (with the pause in
// ms as retryIn), refused.
export class ChatConnection {
  constructor(channels, { onMessage, onStatus, history = true, historyLimit = 200 }) {
    this.channels = channels;
    this.readOptions = history ? `&historyLimit=${historyLimit}` : "&history=0";
    this.onMessage = onMessage;
    this.onStatus = onStatus;
    this.pause = 0;
    this.timer = 0;
    this.socket = null;
    this.stopped = false;
  }

  start() {
    this.attempt();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.socket) {
      const ws = this.socket;
      this.socket = null;
      ws.close();
    }
  }

  async attempt() {
    if (this.stopped) return;
    this.onStatus({ state: "checking", detail: "" });
    const admission = await this.admission();
    if (this.stopped) return;
    if (admission.unreachable) {
      this.retry("Chat server unavailable");
      return;
    }
    if (!admission.allowed) {
      this.onStatus({ state: "refused", detail: admission.detail });
      if (admission.retryAfter > 0) this.later(admission.retryAfter * 1000);
      return;
    }
    this.open();
  }

  open() {
    const ws = new WebSocket(chatSocketURL(location, this.channels) + this.readOptions);
    this.socket = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
    };
    ws.onmessage = (ev) => {
      if (this.socket !== ws) return;
      let event;
      try {
        event = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (event.type === "status") {
        if (event.state === "connected") this.pause = 0;
        this.onStatus({ state: event.state, detail: event.detail || "" });
      } else if (event.type === "message" && event.message) {
        this.onMessage(event.message, event.replay === true);
      }
    };
    ws.onclose = async () => {
      if (this.socket !== ws || this.stopped) return;
      this.socket = null;
      if (opened) {
        this.retry("Connection to the server lost");
        return;
      }
      // Refused at the upgrade: the admission answer says why, when the reason still holds.
      const admission = await this.admission();
      if (this.stopped) return;
      if (!admission.unreachable && !admission.allowed) {
        this.onStatus({ state: "refused", detail: admission.detail });
        if (admission.retryAfter > 0) this.later(admission.retryAfter * 1000);
        return;
      }
      this.retry("Chat socket refused");
    };
  }

  async admission() {
    try {
      const res = await fetch(admissionURL(this.channels), { cache: "no-store" });
      const body = await res.json();
      return {
        allowed: body.allowed === true,
        detail: String(body.detail || `HTTP ${res.status}`),
        retryAfter: Number(body.retryAfter) || 0,
      };
    } catch {
      return { unreachable: true };
    }
  }

  retry(reason) {
    this.pause = nextPause(this.pause);
    this.onStatus({
      state: "waiting",
      detail: `${reason}; retrying in ${this.pause / 1000} seconds`,
      retryIn: this.pause,
    });
    this.later(this.pause);
  }

  later(ms) {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.attempt(), ms);
  }
}

// The most channels one view may read, as this server is configured.
export async function workspaceLimit(fallback) {
  try {
    const res = await fetch("/api/public-config", { cache: "no-store" });
    const n = (await res.json()).workspaceChannels;
    return Number.isInteger(n) && n > 0 ? n : fallback;
  } catch {
    return fallback;
  }
}
