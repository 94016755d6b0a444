// The private moderation page of one channel (automod.html?channel=x, with &view=suspicious or
// &view=user-holds for the other two views): rows live from the server's stream, and for the
// AutoMod queue an Allow and a Deny per held message. A decision quotes the row and the
// stream's epoch as they were shown, so it only acts on what the moderator saw; it keeps its
// request ID until its outcome is known, so a retry after a lost answer cannot decide twice.
import { serverFeatures } from "./account.js";
import { HEADINGS, PrivateStream, VIEWS, isChannel, privateViewAddress, rowCells, stateText, streamAddress }
  from "./private_views.js";
import { freshID, postJSON } from "./api.js";

const DECISION_URL = "/api/auth/automod/decision";
const KEEP_DECISIONS = 20;

// The decision body for `row` of `snapshot`.
export function decisionRequest(snapshot, row, action, requestID) {
  return { account: snapshot.account, channel: snapshot.channel, broadcasterID: snapshot.broadcasterID,
    userID: row.userID, messageID: row.id, eventID: row.eventID, epoch: snapshot.epoch, action, requestID };
}

// Whether a row can be decided now: only a held row of a live queue.
export const decidable = (snapshot, row) => snapshot?.state === "live" && row.status === "held";

// The words shown for a decision's answer: {state, text}, state "confirmed", "uncertain",
// "refused" (the server's or Twitch's refusal, in its words) or "unanswered".
export function decisionOutcome(status, answer, action) {
  if (!answer || typeof answer !== "object") {
    return { state: "unanswered",
      text: "No answer from the server. Retry sends the same decision; it cannot act twice." };
  }
  const error = typeof answer.error === "string" ? answer.error.slice(0, 300) : "";
  if (answer.uncertain === true) return { state: "uncertain", text: error || "Twitch did not confirm the decision" };
  if (answer.sent === true) {
    return { state: "confirmed", text: action === "ALLOW" ? "Allowed; Twitch confirmed" : "Denied; Twitch confirmed" };
  }
  return { state: "refused", text: error || `The server answered ${status}` };
}

export class DecisionSender {
  constructor({ fetch, csrf, newID = freshID }) {
    Object.assign(this, { fetch, csrf, newID });
    this.pending = null; // {key, body}
  }

  // Decides `row`; the same decision again reuses the request ID until an answer ends it.
  async decide(snapshot, row, action) {
    const key = [snapshot.epoch, row.id, row.eventID, action].join("\n");
    if (this.pending?.key !== key) {
      this.pending = { key, body: decisionRequest(snapshot, row, action, this.newID()) };
    }
    const { status, answer } = await postJSON(this.fetch, DECISION_URL, this.csrf, this.pending.body);
    const outcome = decisionOutcome(status, answer, action);
    // Waiting (429) and lost or uncertain answers are retried as the same request.
    if (outcome.state === "confirmed" || (outcome.state === "refused" && status !== 429 && status < 500)) {
      this.pending = null;
    }
    return outcome;
  }
}

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

const $ = (id) => document.getElementById(id);

// Why a stream was refused, in the server's words: the refusal is read once more as a plain
// request, which a stream cannot show.
async function refusalText(view, channel) {
  const stop = new AbortController();
  try {
    const res = await fetch(streamAddress(view, channel), { cache: "no-store", signal: stop.signal });
    if (!res.ok) return (await res.text()).trim().slice(0, 300) || `The server answered ${res.status}`;
  } catch {
    // the generic words below
  } finally {
    stop.abort();
  }
  return "The private view could not be opened; check your sign-in and reconnect.";
}

function mount(account, view, channel) {
  document.title = `${VIEWS[view].title} · #${channel}`;
  $("view-title").textContent = `${VIEWS[view].title} of #${channel}`;
  $("view-links").replaceChildren(...account.privateViews.filter((v) => v !== view).map((v) =>
    el("a", { href: privateViewAddress(channel, v) }, VIEWS[v].title)));
  const root = document.documentElement;
  const head = el("tr", {}, ...HEADINGS[view].map((h) => el("th", { scope: "col" }, h)));
  if (view === "automod") head.append(el("th", { scope: "col" }, "Decide"));
  $("view-rows").replaceChildren(el("thead", {}, head), el("tbody", { id: "view-body" }));

  const sender = new DecisionSender({ fetch: (...a) => fetch(...a), csrf: account.csrf });
  let snapshot = null;
  const busy = new Set(); // row IDs with a decision in flight from this page
  let retry = null;

  const showState = (state, words) => {
    root.dataset.viewState = state;
    $("view-state").textContent = words;
  };
  const showOutcome = (outcome, row, action) => {
    const box = $("decision-outcome");
    box.dataset.state = outcome.state;
    box.replaceChildren(`${row.login}: ${outcome.text}`);
    if (outcome.state === "unanswered") {
      retry = () => decide(row, action);
      box.append(" ", el("button", { id: "decision-retry", type: "button", onclick: () => retry?.() }, "Retry"));
    } else {
      retry = null;
    }
    const log = $("decision-log");
    const entry = el("li", {}, `${action === "ALLOW" ? "Allow" : "Deny"} ${row.login} (“${row.text}”): ${outcome.text}`);
    Object.assign(entry.dataset, { state: outcome.state, id: row.id });
    log.prepend(entry);
    while (log.children.length > KEEP_DECISIONS) log.lastChild.remove();
  };
  const decide = async (row, action) => {
    if (!snapshot || busy.has(row.id)) return;
    busy.add(row.id);
    draw();
    const outcome = await sender.decide(snapshot, row, action);
    busy.delete(row.id);
    showOutcome(outcome, row, action);
    draw();
  };
  // Rows stay the same elements while they are shown, with their texts updated in place, so a
  // snapshot arriving between pressing and releasing a button does not swallow the click.
  let shown = new Map(); // row key -> tr
  const rowElement = (row, cells) => {
    const tr = el("tr", {}, ...cells.map((cell) => el("td", {}, cell)));
    if (view === "automod") {
      tr.append(el("td", { className: "decide" },
        el("button", { type: "button", className: "allow", onclick: () => decide(row, "ALLOW") }, "Allow"),
        el("button", { type: "button", className: "deny", onclick: () => decide(row, "DENY") }, "Deny")));
    }
    return tr;
  };
  const draw = () => {
    const now = Date.now();
    const rows = snapshot?.rows ?? [];
    const next = new Map();
    const trs = rows.map((row) => {
      const key = view === "suspicious" ? row.userID : `${row.id}\n${row.eventID}`;
      const cells = rowCells(view, row, now);
      const tr = shown.get(key) || rowElement(row, cells);
      cells.forEach((cell, i) => {
        if (tr.children[i].textContent !== cell) tr.children[i].textContent = cell;
      });
      Object.assign(tr.dataset, { id: row.id || row.userID, status: row.status });
      const off = !decidable(snapshot, row) || busy.has(row.id);
      for (const button of tr.querySelectorAll("button")) button.disabled = off;
      next.set(key, tr);
      return tr;
    });
    shown = next;
    const body = $("view-body");
    if (trs.length !== body.children.length || trs.some((tr, i) => body.children[i] !== tr)) {
      body.replaceChildren(...trs);
    }
    $("view-empty").hidden = rows.length > 0;
  };

  const stream = new PrivateStream({
    view, channel, EventSource: window.EventSource,
    onSnapshot: (s) => {
      snapshot = s;
      showState(s.state, stateText(s));
      $("view-detail").textContent = s.detail;
      draw();
    },
    onRetrying: () => showState("retrying", "Connection lost; reconnecting. Rows shown are from before."),
    onEnd: async ({ refused }) => {
      $("view-reconnect").hidden = false;
      if (refused) {
        showState("refused", "Not opened");
        $("view-detail").textContent = await refusalText(view, channel);
      }
      draw();
    },
  });
  $("view-reconnect").onclick = () => {
    $("view-reconnect").hidden = true;
    snapshot = null;
    showState("connecting", stateText(null));
    draw();
    stream.open();
  };
  showState("connecting", stateText(null));
  stream.open();
  // Ages move on between snapshots too.
  setInterval(draw, 5000);
}

async function start() {
  const q = new URLSearchParams(location.search);
  const channel = q.get("channel") || "";
  const view = q.get("view") || "automod";
  const features = await serverFeatures();
  const account = features.account;
  const refuse = (...words) => {
    $("view-state").replaceChildren(...words);
    document.documentElement.dataset.viewState = "refused";
  };
  if (!VIEWS[view] || !isChannel(channel)) refuse("Open this page from a channel of the chat view.");
  else if (!account || !account.privateViews.includes(view)) {
    refuse(`This view needs the ${VIEWS[view].consent} permission: `,
      el("a", { href: `/api/auth/login?${VIEWS[view].signIn}` }, "sign in with it"), ".");
  } else {
    mount(account, view, channel);
  }
  document.documentElement.dataset.ready = "true";
}

if (typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
