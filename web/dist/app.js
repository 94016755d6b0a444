// The chat page: named workspaces of channels shown as panes side by side, one chat socket per
// open workspace, a message box for its target channel, and the workspaces, preferences and
// bookmarks kept in the browser or, once signed in, in the account's sync document.
// index.html?channels=a,b opens (or makes) the workspace of those channels.
import { signInOutcome, signOut, serverFeatures } from "./account.js";
import { PersonalChat } from "./personal.js";
import { addBookmark, makeBookmark, removeBookmark } from "./bookmarks.js";
import { LostConnection } from "./chat.js";
import { BadgeLookup } from "./cosmetics.js";
import { showBookmarks, showSettings, showUploads } from "./dialogs.js";
import { ChatSender } from "./send.js";
import { element } from "./line.js";
import { linkCard, profileCard } from "./cards.js";
import { ChannelMeta, Profiles, refreshable } from "./meta.js";
import { PreviewLoader } from "./preview.js";
import { privateViewAddress } from "./private_views.js";
import { ChannelFeed, FrameBatcher, PaneView } from "./pane.js";
import { preferenceGroups, readPreferences, writePreference } from "./prefs.js";
import { AccountDocuments, LocalDocuments } from "./sync.js";
import { documentProblem } from "./sync_rules.js";
import { imageFiles, upload, uploadAddress, uploadProblem } from "./uploads.js";
import { ChatConnection } from "./view.js";
import * as edit from "./workspaces.js";

const $ = (id) => document.getElementById(id);
const root = document.documentElement;

let features = null;
let doc = null;
let prefs = readPreferences(null);
let store = null; // LocalDocuments or AccountDocuments
let badges = null;
let refreshProviders = [];
// A channel's catalog arriving redraws its pane, so lines drawn before it get their emotes.
const meta = new ChannelMeta({ fetch: (...a) => fetch(...a), onChange: (channel) => {
  const pane = live?.panes.get(channel);
  if (!pane) return;
  pane.setStream(headerStream(channel));
  pane.redraw();
} });
let live = null; // the open workspace

let sender = null; // ChatSender while signed in
let personal = null; // PersonalChat while signed in with chat permissions
let replyTo = null; // {channel, id, name} of the line answered

const STATE_TEXT = {
  checking: "Checking capacity",
  connecting: "Connecting to Twitch",
  connected: "Connected",
  reconnecting: "Reconnecting",
  waiting: "Disconnected",
  refused: "Refused",
};

// What to do when the server refuses a view, after its own words.
const ADVICE = {
  refused: "Close another chat tab or workspace, or wait; the page tries again by itself.",
};

// --- the document: every change goes through commit ---

function showProblem(text) {
  $("problem").textContent = text;
  $("problem").hidden = !text;
}

function commit(result) {
  if (result.error) {
    showProblem(result.error);
    return false;
  }
  const problem = documentProblem(result.doc);
  if (problem) {
    showProblem(`Not saved: ${problem}`);
    return false;
  }
  showProblem("");
  doc = result.doc;
  const saved = store.save(doc);
  if (saved.problem) showProblem(`Not saved: ${saved.problem}`);
  render();
  return true;
}

function syncState({ state, text }) {
  const words = { saved: "Saved to your account", saving: "Saving…", retrying: text,
    refused: `Not saved: ${text}` }[state];
  $("sync-state").textContent = words || "";
  $("sync-state").dataset.state = state;
}

// Another device saved first; the merge of both is what the page shows now.
function adopt(merged) {
  doc = merged;
  render();
}

// --- workspace on screen ---

class LiveWorkspace {
  constructor(ws) {
    this.id = ws.id;
    this.feeds = new Map();
    this.panes = new Map();
    this.lost = new LostConnection();
    this.status = { state: "checking", detail: "" };
    this.batcher = new FrameBatcher({ drawn: recordFrame });
    this.timer = 0;
    this.open(ws);
  }

  key(ws) {
    return [[...ws.channels].sort().join(","), prefs.loadHistory, prefs.historyLimit].join("|");
  }

  // A new socket when the channel set or the history options changed.
  open(ws) {
    const key = this.key(ws);
    for (const c of ws.channels) {
      if (!this.feeds.has(c)) this.feeds.set(c, new ChannelFeed(c, prefs.paneScrollback));
    }
    for (const c of [...this.feeds.keys()]) {
      if (!ws.channels.includes(c)) {
        this.feeds.delete(c);
        this.panes.get(c)?.root.remove();
        this.panes.get(c)?.close();
        this.panes.delete(c);
      }
    }
    if (key === this.opened) return;
    this.opened = key;
    this.connection?.stop();
    this.connection = new ChatConnection(ws.channels, {
      history: prefs.loadHistory,
      historyLimit: prefs.historyLimit,
      onMessage: (message, replay) => {
        const feed = this.feeds.get(message.channel);
        if (feed) this.batcher.push(feed, message, replay);
      },
      onStatus: (update) => this.showStatus(update),
    });
    this.connection.start();
  }

  close() {
    this.connection?.stop();
    clearInterval(this.timer);
  }

  showStatus(update) {
    this.status = update;
    this.lost.update(update, Date.now());
    const { state, detail } = update;
    root.dataset.chatState = state;
    $("status").className = `status ${state}`;
    const label = STATE_TEXT[state] || state;
    $("status").textContent = detail ? `${label}: ${detail}` : label;
    clearInterval(this.timer);
    this.timer = 0;
    if (this.lost.notice()?.retryAt || state === "refused") {
      this.timer = setInterval(() => this.showLost(), 250);
    }
    this.showLost();
  }

  // Every pane of the workspace says the same: one socket serves them all.
  showLost() {
    let text = this.lost.text(Date.now());
    if (this.status.state === "refused") {
      text = `${this.status.detail}. ${ADVICE.refused}`;
    }
    for (const pane of this.panes.values()) {
      pane.lost.textContent = text;
      pane.lost.hidden = !text;
      pane.state.textContent = STATE_TEXT[this.status.state] || this.status.state;
      pane.root.dataset.state = this.status.state;
    }
  }

  pane(channel) {
    let pane = this.panes.get(channel);
    if (!pane) {
      const feed = this.feeds.get(channel);
      pane = new PaneView(feed, {
        actions: paneActions(channel),
        lineOptions,
        onLine: decorateLine,
      });
      feed.pane = pane;
      feed.unread = 0;
      pane.lines.addEventListener("click", (ev) => {
        selectLine(pane, ev.target.closest(".line"));
        const name = ev.target.closest(".name[data-login]");
        if (name) showProfile(name, channel);
      });
      pane.lines.addEventListener("keydown", (ev) => paneKey(pane, ev));
      this.panes.set(channel, pane);
      pane.redraw();
      pane.setStream(headerStream(channel));
      meta.load(channel);
    }
    return pane;
  }

  // Panes leave the page when their channel moves out of view; their feed keeps its lines.
  layout(visible) {
    for (const [channel, pane] of this.panes) {
      if (!visible.includes(channel)) {
        pane.root.remove();
        pane.close();
        this.feeds.get(channel).pane = null;
        this.panes.delete(channel);
      }
    }
    const panes = visible.map((c) => this.pane(c));
    $("panes").replaceChildren(...panes.map((p) => p.root));
    for (const p of panes) p.follow();
    this.showLost();
  }

  redraw() {
    for (const [channel, feed] of this.feeds) {
      feed.setLimit(prefs.paneScrollback);
      this.panes.get(channel)?.redraw();
    }
  }
}

// The lines drawn in all, for the render benchmark to see whether the page keeps up.
const frames = { lines: 0 };
window.murlowFrames = frames;
function recordFrame(lines) {
  frames.lines += lines;
  // New lines of channels out of view show on their buttons, once a second at most.
  const now = performance.now();
  if (live && !$("more").hidden && now - (recordFrame.counted || 0) > 1000) {
    recordFrame.counted = now;
    for (const b of $("more").children) {
      const feed = live.feeds.get(b.dataset.channel);
      if (feed) b.textContent = feed.unread ? `#${feed.channel} (${feed.unread})` : `#${feed.channel}`;
    }
  }
}

// The stream details the reader keeps above the chat.
function headerStream(channel) {
  const s = meta.get(channel)?.stream;
  if (!s) return null;
  return { title: prefs.headerTitle ? s.title : "", game: prefs.headerGame ? s.game : "",
    uptime: prefs.headerUptime ? s.uptime : "", viewers: prefs.headerViewers ? s.viewers : "" };
}

function lineOptions(channel) {
  return { timeFormat: prefs.timestampFormat, minContrast: 4.5, meta: meta.get(channel),
    stillEmotes: !prefs.animatedEmotes, overlayZeroWidth: prefs.zeroWidthEmotes,
    ffzRoles: { moderator: prefs.ffzModerator, vip: prefs.ffzVIP } };
}

const previews = new PreviewLoader({ fetch: (...a) => fetch(...a) });
const profiles = new Profiles({ fetch: (...a) => fetch(...a) });
// Link cards are asked for when their line comes into view, not when it arrives.
const linkWatch = new IntersectionObserver((seen) => {
  for (const { isIntersecting, target } of seen) {
    if (!isIntersecting) continue;
    linkWatch.unobserve(target);
    previews.card(target.href).then((card) => {
      if (card && target.isConnected) target.closest(".line").append(linkCard(card, target.href));
    });
  }
});

async function showProfile(nameEl, channel) {
  document.querySelector(".profile-card")?.remove();
  const login = nameEl.dataset.login;
  const p = await profiles.profile(login);
  if (!p || !nameEl.isConnected) return;
  // The last broadcast is the channel's own: shown on its broadcaster's card once confirmed.
  const vod = login === channel ? await profiles.recording(channel, meta.get(channel)?.lastVod) :
    null;
  document.querySelector(".profile-card")?.remove();
  const card = profileCard(p, vod);
  const at = nameEl.getBoundingClientRect();
  card.style.left = `${Math.max(0, Math.min(at.left, innerWidth - 330))}px`;
  card.style.top = `${Math.min(at.bottom + 4, innerHeight - 200)}px`;
  document.body.append(card);
  document.dispatchEvent(new CustomEvent("murlow:profile-card", { detail: { card, channel, login } }));
}

document.addEventListener("keydown", (ev) => {
  if (ev.key === "Escape") document.querySelector(".profile-card")?.remove();
});

function decorateLine(el, entry) {
  for (const a of el.querySelectorAll("a.link")) linkWatch.observe(a);
  if (!badges || !entry.userID || !entry.name) return;
  const show = (list) => {
    const wanted = list.filter((b) => (b.provider === "FFZ" ? prefs.cosmeticsFFZ :
      b.provider === "Chatterino" ? prefs.cosmeticsChatterino : true));
    if (wanted.length) live?.panes.get(entry.channel)?.setBadges(el, wanted);
  };
  const known = badges.known(entry.userID);
  if (known) show(known);
  else badges.badges(entry.userID).then((list) => el.isConnected && show(list));
}

function paneActions(channel) {
  const ws = () => edit.activeWorkspace(doc);
  return [
    ["Bookmark the selected line", "☆", () => bookmarkSelected(channel)],
    ["Write to", "✎", () => commit(edit.setTarget(doc, ws().id, channel)) && $("message").focus()],
    ["Reply to the selected line", "↩", () => replyToSelected(channel)],
    ["Move left", "◀", () => commit(edit.moveChannel(doc, ws().id, channel, -1))],
    ["Move right", "▶", () => commit(edit.moveChannel(doc, ws().id, channel, 1))],
    ["Remove", "✕", () => commit(edit.removeChannel(doc, ws().id, channel))],
    ...(refreshProviders.length ? [[`Refresh ${refreshProviders.join(" and ")} emotes`, "⟳",
      () => meta.load(channel, refreshProviders)]] : []),
    ...(features.account?.privateViews.length ? [["Private moderation views", "🛡",
      () => window.open(privateViewAddress(channel, features.account.privateViews[0]), "_blank", "noopener")]] : []),
  ];
}

// --- lines: selection and bookmarks ---

function selectLine(pane, el) {
  pane.lines.querySelector(".line.selected")?.classList.remove("selected");
  if (!el) return;
  el.classList.add("selected");
  pane.selected = el;
}

function paneKey(pane, ev) {
  const current = pane.lines.querySelector(".line.selected");
  if (ev.key === "ArrowUp" || ev.key === "ArrowDown") {
    ev.preventDefault();
    const next = !current ? pane.newest() :
      ev.key === "ArrowUp" ? pane.previous(current) : pane.next(current);
    if (next) {
      selectLine(pane, next);
      next.scrollIntoView({ block: "nearest" });
    }
  } else if ((ev.key === "b" || ev.key === "B") && current) {
    ev.preventDefault();
    bookmarkSelected(pane.feed.channel);
  } else if (ev.key === "Escape") {
    selectLine(pane, null);
  }
}

function bookmarkSelected(channel) {
  const pane = live?.panes.get(channel);
  if (!pane) return;
  const entries = pane.feed.log.entries;
  const el = pane.lines.querySelector(".line.selected");
  const entry = el ? entries.find((e) => pane.elements.get(e) === el) : entries.at(-1);
  if (!entry) {
    showProblem("There is no line to bookmark yet.");
    return;
  }
  const at = entries.indexOf(entry);
  const bookmark = makeBookmark(entry, entries.slice(Math.max(0, at - 5), at), Date.now());
  if (bookmark && commit(addBookmark(doc, bookmark))) {
    $("composer-note").textContent = `Bookmarked a line of #${channel}.`;
  }
}

// --- rendering ---

function render() {
  prefs = readPreferences(doc.preferences);
  applyPreferences();
  renderTabs();
  const ws = edit.activeWorkspace(doc);
  personal?.follow(ws ? ws.channels : []);
  $("workspace-bar").hidden = !ws;
  if (!ws) {
    live?.close();
    live = null;
    delete root.dataset.chatState;
    $("panes").replaceChildren(emptyState());
    renderComposer(null);
    return;
  }
  if (live && live.id !== ws.id) {
    live.close();
    live = null;
  }
  if (live) live.open(ws);
  else live = new LiveWorkspace(ws);
  const visible = edit.visibleChannels(ws, features.paneChannels);
  live.layout(visible);
  renderMore(ws, visible);
  if (document.activeElement !== $("channels")) $("channels").value = ws.channels.join(", ");
  rememberInAddress(ws.channels);
  document.title = `${ws.name} · murlow`;
  renderComposer(ws);
}

function emptyState() {
  const box = element("div", "empty");
  box.append(element("p", "", "No workspace yet. A workspace is a named set of channels shown " +
    "side by side."));
  const b = element("button", "", "New workspace");
  b.type = "button";
  b.addEventListener("click", () => openWorkspaceDialog());
  box.append(b);
  return box;
}

function renderTabs() {
  const active = edit.activeWorkspace(doc);
  $("tabs").replaceChildren(...(doc.workspaces || []).map((w, i) => {
    const tab = element("button", "tab", w.name);
    tab.type = "button";
    tab.setAttribute("role", "tab");
    tab.dataset.id = w.id;
    const selected = w.id === active?.id;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
    tab.title = `${w.channels.map((c) => `#${c}`).join(" ")}${i < 9 ? ` (Alt+${i + 1})` : ""}`;
    tab.addEventListener("click", () => commit(edit.selectWorkspace(doc, w.id)));
    tab.addEventListener("dblclick", () => openWorkspaceDialog(w));
    tab.addEventListener("keydown", (ev) => {
      const by = { ArrowLeft: -1, ArrowRight: 1 }[ev.key];
      if (!by) return;
      ev.preventDefault();
      const tabs = [...$("tabs").children];
      tabs[(tabs.indexOf(tab) + by + tabs.length) % tabs.length].focus();
    });
    return tab;
  }));
}

function renderMore(ws, visible) {
  const hidden = ws.channels.filter((c) => !visible.includes(c));
  $("more").replaceChildren(...hidden.map((c) => {
    const feed = live.feeds.get(c);
    const b = element("button", "chip", feed?.unread ? `#${c} (${feed.unread})` : `#${c}`);
    b.type = "button";
    b.dataset.channel = c;
    b.title = `Show #${c} in a pane`;
    b.addEventListener("click", () =>
      commit(edit.showChannel(doc, ws.id, c, features.paneChannels)));
    return b;
  }));
  $("more").hidden = !hidden.length;
}

function renderComposer(ws) {
  const target = $("target");
  target.replaceChildren(...(ws ? ws.channels : []).map((c) => {
    const o = element("option", "", `#${c}`);
    o.value = c;
    return o;
  }));
  if (ws) target.value = ws.target;
  $("composer").hidden = !ws;
  $("message").setAttribute("aria-label", ws ? `Message to #${ws.target}` : "Message");
  for (const p of live ? live.panes.values() : []) {
    p.root.classList.toggle("target", p.feed.channel === ws?.target);
  }
}

function applyPreferences() {
  root.style.setProperty("--chat-size", `${prefs.fontSize}px`);
  root.classList.toggle("no-times", !prefs.showTimestamps);
  root.classList.toggle("zebra", prefs.alternating);
  root.classList.toggle("plain-names", !prefs.colorUsernames);
  const shown = [prefs.timestampFormat, prefs.paneScrollback, prefs.cosmeticsFFZ,
    prefs.cosmeticsChatterino, prefs.animatedEmotes, prefs.zeroWidthEmotes, prefs.ffzModerator,
    prefs.ffzVIP].join("|");
  if (live && shown !== applyPreferences.shown) live.redraw();
  for (const [channel, pane] of live?.panes || []) pane.setStream(headerStream(channel));
  applyPreferences.shown = shown;
}

// Other query parameters stay; commas stay readable.
function rememberInAddress(channels) {
  const params = new URLSearchParams(location.search);
  params.set("channels", channels.join(","));
  params.delete("auth");
  const query = params.toString().replace(/%2C/gi, ",");
  history.replaceState(null, "", `${location.pathname}?${query}${location.hash}`);
}

// --- workspace dialog: new and rename ---

let renaming = null;

function openWorkspaceDialog(ws = null) {
  renaming = ws;
  $("workspace-dialog-title").textContent = ws ? "Rename workspace" : "New workspace";
  $("workspace-submit").textContent = ws ? "Rename" : "Create";
  $("workspace-name").value = ws ? ws.name : "";
  $("workspace-channels-label").hidden = Boolean(ws);
  $("workspace-channels").value = "";
  $("workspace-problem").hidden = true;
  $("workspace-dialog").showModal();
}

$("workspace-form").addEventListener("submit", (ev) => {
  if (ev.submitter?.value === "cancel") return;
  ev.preventDefault();
  const name = $("workspace-name").value;
  const result = renaming ? edit.renameWorkspace(doc, renaming.id, name) :
    edit.addWorkspace(doc, { name, channels: $("workspace-channels").value,
      limit: features.workspaceChannels });
  const problem = result.error || documentProblem(result.doc);
  if (problem) {
    $("workspace-problem").textContent = problem;
    $("workspace-problem").hidden = false;
    return;
  }
  commit(result);
  $("workspace-dialog").close();
});

// --- controls ---

$("add-workspace").addEventListener("click", () => openWorkspaceDialog());
$("rename-workspace").addEventListener("click", () =>
  openWorkspaceDialog(edit.activeWorkspace(doc)));
$("move-left").addEventListener("click", () =>
  commit(edit.moveWorkspace(doc, edit.activeWorkspace(doc).id, -1)));
$("move-right").addEventListener("click", () =>
  commit(edit.moveWorkspace(doc, edit.activeWorkspace(doc).id, 1)));
$("remove-workspace").addEventListener("click", () => {
  const ws = edit.activeWorkspace(doc);
  if (ws && confirm(`Remove the workspace "${ws.name}"?`)) {
    commit(edit.removeWorkspace(doc, ws.id));
  }
});
$("channel-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  const ws = edit.activeWorkspace(doc);
  if (ws) commit(edit.setChannels(doc, ws.id, $("channels").value, features.workspaceChannels));
});
// The followed-channels list opens a channel in the active workspace.
document.addEventListener("murlow:open-channel", (ev) => {
  const ws = edit.activeWorkspace(doc);
  if (ws && !ws.channels.includes(ev.detail)) {
    commit(edit.addChannel(doc, ws.id, String(ev.detail), features.workspaceChannels));
  }
});
$("target").addEventListener("change", () =>
  commit(edit.setTarget(doc, edit.activeWorkspace(doc).id, $("target").value)));

document.addEventListener("keydown", (ev) => {
  if (!ev.altKey || ev.ctrlKey || ev.metaKey) return;
  if (/^[1-9]$/.test(ev.key) && doc.workspaces?.[Number(ev.key) - 1]) {
    ev.preventDefault();
    commit(edit.selectWorkspace(doc, doc.workspaces[Number(ev.key) - 1].id));
  } else if (ev.key === "n" || ev.key === "N") {
    ev.preventDefault();
    openWorkspaceDialog();
  }
});

$("open-bookmarks").addEventListener("click", () => {
  renderBookmarks();
  $("bookmarks-dialog").showModal();
});

function renderBookmarks() {
  showBookmarks($("bookmark-list"), doc.bookmarks || [], {
    onDelete: (id) => {
      commit(removeBookmark(doc, id));
      renderBookmarks();
    },
  });
}

$("open-settings").addEventListener("click", () => {
  showSettings($("settings-form"), prefs, {
    onChange: (name, value) => commit({ doc: { ...doc,
      preferences: writePreference(doc.preferences, name, value) } }),
  });
  $("settings-dialog").showModal();
});

for (const id of ["open-uploads", "show-uploads"]) {
  $(id).addEventListener("click", () => {
    showUploads($("upload-list"), $("uploads-note"), features.account);
    $("uploads-dialog").showModal();
  });
}

$("sign-out").addEventListener("click", async () => {
  await signOut(features.account);
  // Back to this browser's own workspaces, not the account's channels in the address.
  location.assign(location.pathname);
});

// --- message box: chat and images ---

function composerNote() {
  if (!features.account) return "Sign in to send chat and paste or drop images.";
  if (replyTo) return `Replying to ${replyTo.name} in #${replyTo.channel} (Escape cancels).`;
  if (!features.uploads) return "";
  return "Paste or drop a PNG or JPEG image to upload it.";
}

function replyToSelected(channel) {
  const el = live?.panes.get(channel)?.lines.querySelector(".line.selected");
  if (!el?.dataset.id || !features.account) return;
  const ws = edit.activeWorkspace(doc);
  if (ws.target !== channel) commit(edit.setTarget(doc, ws.id, channel));
  replyTo = { channel, id: el.dataset.id, name: el.querySelector(".name")?.textContent || "" };
  $("composer-note").textContent = composerNote();
  $("message").focus();
}

async function uploadImages(files) {
  const images = imageFiles(files);
  if (!images.length) return false;
  const note = $("composer-note");
  if (!features.account || !features.uploads) {
    note.textContent = composerNote();
    return true;
  }
  for (const file of images) {
    const problem = uploadProblem(file, features.uploads);
    if (problem) {
      note.textContent = problem;
      continue;
    }
    const progress = $("upload-progress");
    progress.hidden = false;
    progress.value = 0;
    note.textContent = "Uploading…";
    const result = await upload(file, { ...features.account,
      onProgress: (f) => (progress.value = f) });
    progress.hidden = true;
    if (result.problem) {
      note.textContent = `Upload refused: ${result.problem}`;
      continue;
    }
    insertText(uploadAddress(location.origin, result.item.url));
    note.textContent = "Image uploaded; its address is in the message.";
  }
  return true;
}

function insertText(text) {
  const box = $("message");
  const start = box.selectionStart ?? box.value.length;
  const end = box.selectionEnd ?? box.value.length;
  const before = box.value.slice(0, start);
  const spaced = (before && !/\s$/.test(before) ? " " : "") + text + " ";
  box.value = before + spaced + box.value.slice(end);
  box.selectionStart = box.selectionEnd = start + spaced.length;
}

$("message").addEventListener("paste", (ev) => {
  const files = ev.clipboardData?.files;
  if (files && imageFiles(files).length) {
    ev.preventDefault();
    uploadImages(files);
  }
});
$("message").addEventListener("dragover", (ev) => ev.preventDefault());
$("message").addEventListener("drop", (ev) => {
  if (imageFiles(ev.dataTransfer?.files).length) {
    ev.preventDefault();
    uploadImages(ev.dataTransfer.files);
  }
});
$("composer").addEventListener("submit", (ev) => ev.preventDefault());
$("message").addEventListener("keydown", async (ev) => {
  if (ev.key === "Escape" && replyTo) {
    replyTo = null;
    $("composer-note").textContent = composerNote();
    return;
  }
  if (ev.key !== "Enter" || ev.shiftKey) return;
  ev.preventDefault();
  const ws = edit.activeWorkspace(doc);
  const note = $("composer-note");
  if (!sender || !ws?.target) {
    note.textContent = sender ? "Choose a channel to write to." : composerNote();
    return;
  }
  const box = $("message");
  const text = box.value;
  const reply = replyTo && replyTo.channel === ws.target ? replyTo.id : "";
  box.readOnly = true;
  note.textContent = "Sending…";
  const result = await sender.send(ws.target, text, reply);
  box.readOnly = false;
  $("composer").dataset.outcome = result.state;
  if (result.state === "sent") {
    if (box.value === text) box.value = "";
    replyTo = null;
    note.textContent = result.text || `Sent to #${ws.target}.`;
  } else {
    note.textContent = result.text;
  }
});

// Coming back to the page picks up what other devices saved meanwhile.
document.addEventListener("visibilitychange", async () => {
  if (document.hidden || !(store instanceof AccountDocuments)) return;
  const merged = await store.refresh(doc);
  if (merged) adopt(merged);
});

// --- start ---

function defaultDocument() {
  return edit.emptyDocument(preferenceGroups(null));
}

// index.html?channels=a,b: the workspace of exactly those channels, made when missing.
function openFromAddress() {
  const raw = new URLSearchParams(location.search).get("channels");
  if (!raw || !raw.trim()) return;
  const list = edit.channelList(raw, features.workspaceChannels);
  if (list.error) {
    showProblem(list.error);
    return;
  }
  const key = [...list.channels].sort().join(",");
  const found = (doc.workspaces || []).find((w) => [...w.channels].sort().join(",") === key);
  if (found) {
    commit(edit.selectWorkspace(doc, found.id));
    return;
  }
  commit(edit.addWorkspace(doc, { name: list.channels.map((c) => `#${c}`).join(" ").slice(0, 60),
    channels: list.channels.join(","), limit: features.workspaceChannels }));
}

function showAccount() {
  const account = features.account;
  $("sign-in").hidden = !features.signIn || Boolean(account);
  const back = new URLSearchParams(location.search).get("channels");
  $("sign-in").href = "/api/auth/login" + (back ? `?channel=${back.split(",")[0]}` : "");
  $("signed-in").hidden = !account;
  $("user-name").textContent = account ? account.login : "";
  sender = account ? new ChatSender({ fetch: (...a) => fetch(...a), csrf: account.csrf }) : null;
  personal = account?.personalChat ? new PersonalChat({ fetch: (...a) => fetch(...a),
    WebSocket, setTimeout: (...a) => setTimeout(...a), clearTimeout: (t) => clearTimeout(t),
    origin: location.origin, onStatus: ({ state, detail }) => {
      $("personal-state").textContent = detail;
      root.dataset.personalState = state;
    } }) : null;
  $("open-uploads").hidden = !(account && features.uploads);
  $("show-uploads").hidden = $("open-uploads").hidden;
  $("composer-note").textContent = composerNote();
  const outcome = signInOutcome(new URLSearchParams(location.search).get("auth"));
  if (outcome) showProblem(outcome);
}

async function main() {
  features = await serverFeatures();
  refreshProviders = refreshable(features.providerServices);
  showAccount();
  if (features.cosmetics) {
    badges = new BadgeLookup({ fetch: (...a) => fetch(...a),
      schedule: (f) => requestAnimationFrame(f) });
  }
  const local = new LocalDocuments(localStorage);
  doc = local.load() || defaultDocument();
  store = local;
  if (features.account && features.sync) {
    const account = new AccountDocuments({ ...features.account, fetch: (...a) => fetch(...a),
      onMerged: adopt, onStatus: syncState });
    const loaded = await account.load();
    if (loaded.problem) {
      syncState({ state: "refused", text: loaded.problem });
    } else {
      store = account;
      // The first sign-in carries this browser's workspaces into the account.
      if (loaded.doc) doc = loaded.doc;
      else store.save(doc);
      syncState({ state: "saved", text: "" });
    }
  } else {
    $("sync-state").textContent = features.account ? "Sync is off on this server" :
      "Stored in this browser";
  }
  render();
  openFromAddress();
  root.dataset.ready = "true";
}

main();
