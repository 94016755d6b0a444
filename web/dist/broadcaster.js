// The broadcaster panel: review the channel as Twitch shows it now, then change the title or
// category, place a marker, start a commercial or capture a clip. Every action carries what was
// reviewed, so the server sends it only while that still holds; an action keeps its request ID
// until its outcome is known, so a retry after a lost or uncertain answer cannot act twice.
import { freshID, postJSON, readSession } from "./api.js";
import { pollsSection } from "./polls.js";

const CHANNEL = /^[a-z0-9_]{1,25}$/;

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

// The words shown for an action's answer: {state, text}, state "done", "uncertain" or "refused".
export function actionOutcome(status, answer) {
  if (!answer || typeof answer !== "object") {
    return { state: "uncertain", text: "No answer from the server. Check Twitch before trying again." };
  }
  const error = typeof answer.error === "string" ? answer.error.slice(0, 300) : "";
  if (answer.uncertain === true) {
    return { state: "uncertain", text: `Outcome unknown: ${error || "Twitch did not confirm it"}. Check Twitch before trying again.` };
  }
  if (answer.sent === true) {
    return { state: "done", text: typeof answer.detail === "string" ? answer.detail.slice(0, 300) : "Done." };
  }
  return { state: "refused", text: `Not sent: ${error || `the server answered ${status}`}` };
}

// What the review shows, as lines of text.
export function reviewLines(c) {
  const lines = [
    `${c.channel} (${c.broadcasterID}) · ${c.role === "broadcaster" ? "your channel" : "not your channel"}`,
    c.stream === "live" ? `Live (stream ${c.streamID})` : c.stream === "offline" ? "Offline" : "Live state unknown",
    `Title: ${c.title || "(none)"}`,
    `Category: ${c.gameName || "(none)"}${c.gameID ? ` [${c.gameID}]` : ""}`,
  ];
  if (c.broadcasterType) lines.push(`Broadcaster type: ${c.broadcasterType}`);
  return lines;
}

// One action kept until its outcome is known: the same request for the same command.
export class ActionSender {
  constructor({ fetch, csrf, newID = freshID }) {
    Object.assign(this, { fetch, csrf, newID });
    this.pending = null;
  }

  async run(context, message) {
    const key = `${context.channel}\n${message}\n${context.revision}\n${context.streamID}`;
    if (!this.pending || this.pending.key !== key) this.pending = { key, requestID: this.newID() };
    const body = { channel: context.channel, message, requestID: this.pending.requestID,
      expectedBroadcasterID: context.broadcasterID };
    if (context.streamID) body.expectedStreamID = context.streamID;
    if (context.revision) body.expectedBroadcastRevision = context.revision;
    const { status, answer } = await postJSON(this.fetch, "/api/chat/send", this.csrf, body);
    const outcome = actionOutcome(status, answer);
    if (outcome.state !== "uncertain") this.pending = null;
    return outcome;
  }
}

async function readContext(channel, category = "") {
  const q = new URLSearchParams({ channel });
  if (category) q.set("category", category);
  const res = await fetch(`/api/auth/broadcaster-context?${q}`, { cache: "no-store" });
  const body = await res.json().catch(() => null);
  if (!res.ok || !body || body.error) throw new Error(body?.error || `The server answered ${res.status}`);
  return body;
}

function panel(session) {
  const sender = new ActionSender({ fetch: (...a) => fetch(...a), csrf: session.csrf });
  let context = null;
  const channel = el("input", { id: "broadcast-channel", value: session.login, spellcheck: false, ariaLabel: "Channel" });
  const review = el("ul", { id: "broadcast-review", className: "broadcast-review" });
  const outcome = el("p", { id: "broadcast-outcome", className: "broadcast-outcome", role: "status" });
  const title = el("input", { id: "broadcast-title", maxLength: 140, ariaLabel: "New title" });
  const category = el("input", { id: "broadcast-category", ariaLabel: "Category search" });
  const choices = el("select", { id: "broadcast-categories", ariaLabel: "Category" });
  const marker = el("input", { id: "broadcast-marker", maxLength: 140, placeholder: "Marker description", ariaLabel: "Marker description" });
  const length = el("select", { id: "broadcast-length", ariaLabel: "Commercial length" },
    ...[30, 60, 90, 120, 150, 180].map((s) => el("option", { value: String(s) }, `${s} s`)));
  const actions = el("fieldset", { id: "broadcast-actions", disabled: true });

  const show = (o) => {
    outcome.textContent = o.text;
    outcome.dataset.state = o.state;
  };
  // `quiet` keeps the last action's outcome on show.
  const load = async (search = "", quiet = false) => {
    const name = channel.value.trim().toLowerCase();
    if (!CHANNEL.test(name)) return show({ state: "refused", text: "Choose a valid channel." });
    try {
      context = await readContext(name, search);
    } catch (e) {
      context = null;
      actions.disabled = true;
      review.replaceChildren();
      return show({ state: "refused", text: e.message });
    }
    review.replaceChildren(...reviewLines(context).map((line) => el("li", {}, line)));
    title.value = context.title;
    actions.disabled = false;
    if (search) {
      choices.replaceChildren(...context.categories.map((c) => el("option", { value: c.id }, c.name)));
    }
    if (!search && !quiet) show({ state: "", text: "Reviewed just now. Actions are sent only if this still holds." });
  };
  const act = async (message) => {
    if (!context) return;
    actions.disabled = true;
    show({ state: "", text: "Sending…" });
    show(await sender.run(context, message));
    // A confirmed change moves the revision: review again before the next one.
    await load("", true).catch(() => {});
  };

  actions.append(
    el("label", {}, "Title ", title),
    el("button", { id: "broadcast-set-title", type: "button", onclick: () => act(`/settitle ${title.value.trim()}`) }, "Change title"),
    el("label", {}, "Category ", category),
    el("button", { type: "button", onclick: () => load(category.value.trim()) }, "Search"),
    choices,
    el("button", { type: "button", onclick: () => choices.value && act(`/setgame id:${choices.value}`) }, "Set category"),
    marker,
    el("button", { type: "button", onclick: () => act(`/marker${marker.value.trim() ? ` ${marker.value.trim()}` : ""}`) }, "Place marker"),
    length,
    el("button", { type: "button", onclick: () => confirm("Start a commercial now?") && act(`/commercial ${length.value}`) }, "Run commercial"),
    el("button", { type: "button", onclick: () => act("/clip") }, "Capture clip"),
  );
  return el("section", { className: "broadcast-panel" },
    el("h3", {}, "Channel"),
    el("form", { onsubmit: (ev) => { ev.preventDefault(); load(); } }, channel,
      el("button", { id: "broadcast-review-button", type: "submit" }, "Review")),
    review, actions, outcome);
}

async function start() {
  const session = await readSession();
  if (session?.authenticated !== true) return;
  const scopes = Array.isArray(session.commandPermissions) ? session.commandPermissions : [];
  const broadcaster = scopes.includes("channel:manage:broadcast") || scopes.includes("clips:edit");
  const polls = session.pollsEnabled === true || session.predictionsEnabled === true;
  if (!broadcaster && !polls) return;
  const account = { csrf: String(session.csrf), login: String(session.login || ""), userID: String(session.userID) };
  const parts = [el("h2", {}, "Broadcaster tools")];
  if (broadcaster) parts.push(panel(account));
  if (polls) parts.push(pollsSection(account, session));
  parts.push(el("form", { method: "dialog" }, el("button", { type: "submit" }, "Close")));
  const dialog = el("dialog", { id: "broadcast-dialog", className: "broadcast-dialog", ariaLabel: "Broadcaster tools" }, ...parts);
  const open = el("button", { id: "open-broadcast", type: "button", ariaHasPopup: "dialog",
    onclick: () => dialog.showModal() }, "Broadcast");
  document.body.append(dialog);
  (document.querySelector(".account") || document.body).prepend(open);
}

if (typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
