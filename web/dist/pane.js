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

// A pane that follows the live tail keeps only the lines that can be on screen and a margin in
// the page; the rest of its feed's scrollback is drawn when the reader scrolls up. The smallest
// line (the smallest font size, 10px at a line height of 1.45, and the line's padding) sets how
// many lines fill a pane.
const MIN_LINE_PX = 16;
const TAIL_MARGIN = 16;
// Old lines leave a following pane this many at a time: taking one off every frame costs the
// browser more than the few more lines it holds.
const TRIM_CHUNK = 48;
// A reader this close to the newest line still follows it.
const FOLLOW_SLACK_PX = 24;
// Lines sit in blocks of this many that the browser lays out and paints on their own, so a frame
// redraws the block its new lines went into, not every line of the pane.
const BLOCK_LINES = 16;

// Draws a frame's worth of lines for every feed, so the page is written once a frame; `drawn`
// gets the number of lines each frame applied.
export class FrameBatcher {
  constructor({ requestFrame = (f) => requestAnimationFrame(f), drawn = () => {} } = {}) {
    this.requestFrame = requestFrame;
    this.drawn = drawn;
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
    const feeds = [...this.feeds];
    this.feeds.clear();
    let lines = 0;
    for (const feed of feeds) {
      lines += feed.pending.length;
      feed.flush();
    }
    this.drawn(lines);
  }
}

function lineBefore(el) {
  return el.previousElementSibling ?? el.parentNode?.previousElementSibling?.lastElementChild ??
    null;
}

// Takes a line off the page, and its block with it when that was its last line.
function unplace(el) {
  const block = el.parentNode;
  el.remove();
  if (block && !block.firstElementChild) block.remove();
}

// One channel on screen: header (name, connection, room for stream info, actions), the lost
// connection banner and the lines. The lines scroll bottom up (column-reverse), so a pane that
// follows stays on its newest line without the page measuring or scrolling anything, and lines
// drawn above the reader never move what is read.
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
    this.lines = element("div", "lines live");
    this.lines.setAttribute("role", "log");
    this.lines.setAttribute("aria-label", `Chat of #${feed.channel}`);
    this.lines.tabIndex = 0;
    this.body = element("div", "lines-body");
    this.lines.append(this.body);
    this.jump = element("button", "pane-jump", "Back to the newest lines");
    this.jump.type = "button";
    this.jump.hidden = true;
    this.jump.addEventListener("click", () => this.follow());
    // Whether the pane follows the newest line: known from scroll events (0 is the newest
    // line, negative above it), so drawing a frame never has to measure the pane first.
    this.following = true;
    this.tail = 100; // until the pane's height is known
    this.lines.addEventListener("scroll", () => {
      this.setFollowing(-this.lines.scrollTop < FOLLOW_SLACK_PX);
    }, { passive: true });
    // Told after layout, so knowing the height costs no layout of its own.
    this.resized = new ResizeObserver(([seen]) => {
      const height = seen.contentRect.height;
      if (!height) return; // off the page
      const tail = Math.ceil(height / MIN_LINE_PX) + TAIL_MARGIN;
      if (tail === this.tail) return;
      this.tail = tail;
      if (this.following) this.fit();
    });
    this.resized.observe(this.lines);
    this.root.append(header, this.lost, this.lines, this.jump);
  }

  // The pane leaves the page for good.
  close() {
    this.resized.disconnect();
  }

  setFollowing(following) {
    if (following === this.following) return;
    this.following = following;
    this.lines.classList.toggle("live", following);
    this.jump.hidden = following;
    this.fit();
  }

  // Back to the newest line, also after the pane was put on the page again.
  follow() {
    this.setFollowing(true);
    this.lines.scrollTop = 0;
  }

  // Draws every line shown again (after a preference changed or on first showing).
  redraw() {
    this.background = pageBackground(this.lines);
    this.elements.clear();
    this.body.replaceChildren();
    this.fit();
  }

  draw(entry) {
    const el = renderLine(entry, { ...this.lineOptions(this.feed.channel),
      background: this.background });
    if (entry.serial % 2) el.classList.add("alt");
    this.elements.set(entry, el);
    if (this.onLine) this.onLine(el, entry);
    return el;
  }

  // Brings the page to what it shows: following, the last `tail` lines of the feed; reading
  // back, all of them. Each missing line goes before the next one drawn. Older lines leave a
  // following pane a chunk at a time, and at once when they no longer join on to the newest.
  fit() {
    const entries = this.feed.log.entries;
    const from = this.following ? Math.max(0, entries.length - this.tail) : 0;
    let after = null;
    for (let i = entries.length - 1; i >= from; i--) {
      let el = this.elements.get(entries[i]);
      if (!el) this.place(el = this.draw(entries[i]), after);
      after = el;
    }
    let joined = from;
    while (joined > 0 && this.elements.has(entries[joined - 1])) joined--;
    const crowded = this.elements.size > entries.length - from + TRIM_CHUNK;
    const apart = this.elements.size > entries.length - joined;
    if (!crowded && !apart) return;
    const trim = crowded ? from : joined;
    for (let i = 0; i < trim; i++) {
      const el = this.elements.get(entries[i]);
      if (!el) continue;
      unplace(el);
      this.elements.delete(entries[i]);
    }
  }

  // Puts a new line before `after` (null: after the newest), in the block of `after` while it
  // has room, else in a new block.
  place(el, after) {
    const block = after ? after.parentNode : this.body.lastElementChild;
    if (block && (block.childElementCount < BLOCK_LINES || after !== block.firstElementChild)) {
      block.insertBefore(el, after);
      return;
    }
    const fresh = element("div", "line-block");
    this.body.insertBefore(fresh, after ? block : null);
    fresh.append(el);
  }

  // The changes of one frame: lines gone and lines marked deleted, then what fit() draws.
  mirror(changes) {
    for (const { kind, entry } of changes) {
      const old = this.elements.get(entry);
      if (!old || kind === "insert") continue;
      if (kind === "remove") {
        unplace(old);
        this.elements.delete(entry);
      } else {
        old.replaceWith(this.draw(entry));
      }
    }
    this.fit();
  }

  // The line before `el`, drawing the scrollback first when `el` is the oldest drawn.
  previous(el) {
    if (!lineBefore(el)) this.setFollowing(false);
    return lineBefore(el);
  }

  next(el) {
    return el.nextElementSibling ?? el.parentNode?.nextElementSibling?.firstElementChild ?? null;
  }

  newest() {
    return this.body.lastElementChild?.lastElementChild ?? null;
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
