// Polls and predictions of the signed-in broadcaster's own channel: listed as Twitch shows them,
// and created, ended, locked, resolved or cancelled with a request ID kept until the outcome is
// known. The server sends a write only when a fresh listing still shows what was reviewed.
import { freshID, postJSON } from "./api.js";

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

// The words for an action's answer, uncertain outcomes said plainly.
export function pollOutcome(status, answer) {
  if (!answer || typeof answer !== "object") return "No answer from the server. Refresh and check Twitch before trying again.";
  const error = typeof answer.error === "string" ? answer.error.slice(0, 300) : "";
  if (answer.uncertain === true) return `Outcome unknown: ${error}`;
  if (answer.sent === true) return "Done.";
  return `Not sent: ${error || `the server answered ${status}`}`;
}

// The line shown for one listed poll or prediction.
export function itemLine(item) {
  const options = (item.choices || item.outcomes || []).map((o) =>
    `${o.title} (${o.votes ?? o.users ?? 0})`).join(", ");
  return `${item.title} · ${item.status} · ${options}`;
}

function kindSection(kind, account) {
  const plural = kind === "poll" ? "polls" : "predictions";
  const list = el("ul", { className: `${kind}-list` });
  const note = el("p", { className: `${kind}-note`, role: "status" });
  const pending = new Map(); // action key → request ID, kept while the outcome is unknown
  const send = async (body) => {
    const key = JSON.stringify(body);
    if (!pending.has(key)) pending.set(key, freshID());
    const full = { ...body, account: account.userID, channel: account.login,
      broadcasterID: account.userID, requestID: pending.get(key) };
    const { status, answer } = await postJSON(fetch, `/api/auth/${plural}`, account.csrf, full);
    if (answer && answer.uncertain !== true) pending.delete(key);
    note.textContent = pollOutcome(status, answer);
    await refresh();
  };
  const refresh = async () => {
    const res = await fetch(`/api/auth/${plural}?channel=${encodeURIComponent(account.login)}`, { cache: "no-store" }).catch(() => null);
    const body = res ? await res.json().catch(() => null) : null;
    if (!res?.ok || !body) {
      list.replaceChildren();
      note.textContent = body?.error || "Listing unavailable.";
      return;
    }
    list.replaceChildren(...(body[plural] || []).map((item) => {
      const row = el("li", {}, itemLine(item));
      const open = item.status === "ACTIVE" || item.status === "LOCKED";
      if (kind === "poll" && item.status === "ACTIVE") {
        row.append(el("button", { type: "button", onclick: () => send({ action: "TERMINATED", id: item.id }) }, "End"));
      }
      if (kind === "prediction" && open) {
        if (item.status === "ACTIVE") row.append(el("button", { type: "button", onclick: () => send({ action: "LOCKED", id: item.id }) }, "Lock"));
        row.append(el("button", { type: "button", onclick: () => send({ action: "CANCELED", id: item.id }) }, "Cancel"));
        for (const o of item.outcomes) {
          row.append(el("button", { type: "button", onclick: () => send({ action: "RESOLVED", id: item.id, winnerID: o.id }) }, `${o.title} won`));
        }
      }
      return row;
    }));
  };
  const title = el("input", { maxLength: kind === "poll" ? 60 : 45, ariaLabel: `${kind} title` });
  const options = el("input", { ariaLabel: kind === "poll" ? "Choices, comma-separated" : "Outcomes, comma-separated" });
  const seconds = el("input", { type: "number", min: kind === "poll" ? 15 : 30, max: 1800, value: 120, ariaLabel: "Seconds" });
  const create = el("form", { className: `${kind}-create`, onsubmit: (ev) => {
    ev.preventDefault();
    const listed = options.value.split(",").map((s) => s.trim()).filter(Boolean);
    const body = { action: "CREATE", title: title.value.trim(), [kind === "poll" ? "choices" : "outcomes"]: listed,
      [kind === "poll" ? "duration" : "window"]: Number(seconds.value) };
    send(body);
  } }, title, options, seconds, el("button", { type: "submit" }, `Start ${kind}`));
  return el("details", { className: `${kind}-section`, ontoggle: (ev) => ev.target.open && refresh() },
    el("summary", {}, kind === "poll" ? "Polls" : "Predictions"), list, create, note);
}

export function pollsSection(account, session) {
  const parts = [];
  if (session.pollsEnabled === true) parts.push(kindSection("poll", account));
  if (session.predictionsEnabled === true) parts.push(kindSection("prediction", account));
  return el("section", { className: "polls-panel" }, el("h3", {}, "Polls and predictions"), ...parts);
}
