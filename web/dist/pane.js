// The panes of a workspace: one feed per channel (its bounded log and the lines that arrived
// since the last frame) and, for the channels on screen, a pane that mirrors its feed. Lines are
// applied once per animation frame, so a busy channel costs one layout a frame, not one a line.
import { ChatLog } from "./chat.js";
import { element, fillBadges, pageBackground, renderLine } from "./line.js";
import { streamWords } from "./meta.js";

export class ChannelFeed {
  constructor(channel, limit) {
    this.channel = channel;
    this.log = new ChatLog({ limit });
    this.pending = [];
    this.unread = 0;
    this.pane = null;
  }

  setLimit(limit) {
    this.log.limit = limit;
    while (this.log.entries.length > limit) this.log.keys.delete(this.log.entries.shift().key);
  }

  // Applies what arrived; the pane, if any, mirrors the changes.
  flush() {
    if (!this.pending.length) return;
    const changes = [];
    for (const [message, replay] of this.pending) changes.push(...this.log.apply(message, replay));
    this.pending = [];
    if (this.pane) this.pane.mirror(changes);
    else this.unread += changes.filter((c) => c.kind === "insert" && !c.entry.replay).length;
  }
}

// Draws a frame's worth of lines for every feed; `measure` gets the milliseconds spent drawing
// and then in the layout that scrolling costs, and the number of lines drawn.
export class FrameBatcher {
  constructor({ requestFrame = (f) => requestAnimationFrame(f), measure = () => {} } = {}) {
    this.requestFrame = requestFrame;
    this.measure = measure;
    this.feeds = new Set();
    this.queued = false;
  }

  push(feed, message, replay) {
    feed.pending.push([message, replay]);
    this.feeds.add(feed);
    if (!this.queued) {
      this.queued = true;
      this.requestFrame(() => this.frame());
    }
  }

  frame() {
    this.queued = false;
    const start = performance.now();
    const feeds = [...this.feeds];
    this.feeds.clear();
    let lines = 0;
    for (const feed of feeds) {
      lines += feed.pending.length;
      feed.flush();
    }
    const drawn = performance.now();
    // Scrolling after every pane changed costs one layout for all of them.
    for (const feed of feeds) feed.pane?.follow();
    this.measure(drawn - start, performance.now() - drawn, lines);
  }
}

// One channel on screen: header (name, connection, room for stream info, actions), the lost
// connection banner and the lines.
export class PaneView {
  constructor(feed, { actions, lineOptions, onLine }) {
    this.feed = feed;
    this.lineOptions = lineOptions;
    this.onLine = onLine;
    this.elements = new Map();
    this.root = element("section", "pane");
    this.root.dataset.channel = feed.channel;
    this.root.setAttribute("aria-label", `#${feed.channel}`);
    const header = element("header", "pane-head");
    const title = element("h2", "pane-title", `#${feed.channel}`);
    this.state = element("span", "pane-state");
    this.state.setAttribute("role", "status");
    this.info = element("div", "pane-info");
    const tools = element("div", "pane-tools");
    for (const [label, text, run] of actions) {
      const b = element("button", "icon", text);
      b.type = "button";
      b.title = label;
      b.setAttribute("aria-label", `${label} #${feed.channel}`);
      b.addEventListener("click", run);
      tools.append(b);
    }
    header.append(title, this.state, this.info, tools);
    this.lost = element("p", "pane-lost");
    this.lost.setAttribute("role", "alert");
    this.lost.hidden = true;
    this.lines = element("div", "lines");
    this.lines.setAttribute("role", "log");
    this.lines.setAttribute("aria-label", `Chat of #${feed.channel}`);
    this.lines.tabIndex = 0;
    // Whether new lines scroll into view: only while the reader is at the bottom. Known from
    // scroll events, so drawing a frame never has to measure the pane first.
    this.following = true;
    this.lines.addEventListener("scroll", () => {
      const c = this.lines;
      this.following = c.scrollHeight - c.scrollTop - c.clientHeight < 24;
    }, { passive: true });
    this.root.append(header, this.lost, this.lines);
  }

  follow() {
    if (this.following) this.lines.scrollTop = this.lines.scrollHeight;
  }

  // Draws every line of the feed again (after a preference changed or on first showing).
  redraw() {
    this.background = pageBackground(this.lines);
    this.elements.clear();
    const frag = document.createDocumentFragment();
    for (const entry of this.feed.log.entries) frag.append(this.draw(entry));
    this.lines.replaceChildren(frag);
    this.following = true;
    this.follow();
  }

  draw(entry) {
    const el = renderLine(entry, { ...this.lineOptions(this.feed.channel),
      background: this.background });
    this.elements.set(entry, el);
    if (this.onLine) this.onLine(el, entry);
    return el;
  }

  mirror(changes) {
    const c = this.lines;
    const removed = new Set(changes.filter((x) => x.kind === "remove").map((x) => x.entry));
    const entries = this.feed.log.entries;
    const tail = document.createDocumentFragment();
    for (const { kind, entry } of changes) {
      if (kind === "remove" || removed.has(entry)) {
        this.elements.get(entry)?.remove();
        this.elements.delete(entry);
      } else if (kind === "update") {
        const old = this.elements.get(entry);
        if (old) old.replaceWith(this.draw(entry));
      } else {
        // Usually the newest line; history may land between older ones.
        const next = entry === entries[entries.length - 1] ? null : this.next(entry);
        if (next) next.parentNode.insertBefore(this.draw(entry), next);
        else tail.append(this.draw(entry));
      }
    }
    c.append(tail);
  }

  // The element of the first later line drawn (on the page or in this frame's tail).
  next(entry) {
    const entries = this.feed.log.entries;
    for (let i = entries.indexOf(entry) + 1; i < entries.length; i++) {
      const el = this.elements.get(entries[i]);
      if (el) return el;
    }
    return null;
  }

  // The stream's title, category, uptime and viewers.
  setStream(stream) {
    const words = streamWords(stream);
    this.info.replaceChildren(...["stream-title", "stream-game", "stream-live"].map((c, i) => {
      const span = element("span", c, words[i]);
      span.hidden = !words[i];
      return span;
    }));
    this.info.title = words.filter(Boolean).join("\n");
  }

  setBadges(el, badges) {
    const slot = el.querySelector(".badges");
    if (slot) fillBadges(slot, badges);
  }
}
