// The IRC panel: shown when the server relays IRC networks to this account. Lists the
// account's networks; connects, joins, parts, sends and disconnects; polls the snapshot while
// the panel is open, since a session that nobody reads for 30 seconds ends on the server.
const POLL_MS = 3000;
const DELIVERY = { pending: "sending", submitted: "sent", observed: "observed", uncertain: "uncertain" };

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

async function getJSON(url, account) {
  const res = await fetch(url, { cache: "no-store", headers: { "X-Account-ID": account.userID } });
  return res.ok ? res.json() : Promise.reject(new Error((await res.text()).trim()));
}

export function requestID() {
  return Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, "0")).join("");
}

export function deliveryWord(delivery) {
  return DELIVERY[delivery] || delivery;
}

async function act(account, body) {
  const res = await fetch("/api/irc/action", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": account.csrf, "X-Account-ID": account.userID },
    body: JSON.stringify({ ...body, requestID: requestID() }),
  });
  return res.ok ? res.json() : Promise.reject(new Error((await res.text()).trim()));
}

function networkCard(account, network) {
  let view = null;
  let timer = null;
  const state = el("p", { className: "relay-state", role: "status" });
  const log = el("ol", { className: "relay-log" });
  const target = el("select", { ariaLabel: "Channel" }, ...network.channels.map((c) => el("option", { value: c }, c)));
  const text = el("input", { type: "text", maxLength: 400, placeholder: "Message", ariaLabel: "IRC message" });
  const show = (v) => {
    view = v;
    state.textContent = `${v.state}: ${v.detail}`;
    log.replaceChildren(...v.messages.slice(-200).map((m) =>
      el("li", { className: `relay-line relay-${m.delivery}` },
        el("span", { className: "relay-time" }, new Date(m.time).toLocaleTimeString()), " ",
        el("span", { className: "relay-target" }, m.target), " ",
        el("b", {}, m.nick), " ", m.text,
        m.id.includes(":incoming:") ? "" : el("span", { className: "relay-delivery" }, ` (${deliveryWord(m.delivery)})`))));
  };
  const fail = (e) => { state.textContent = e.message; };
  const poll = async () => {
    try { show(await getJSON(`/api/irc/snapshot?network=${encodeURIComponent(network.id)}`, account)); } catch { /* not connected */ }
  };
  const run = (body) => act(account, { network: network.id, epoch: view?.epoch || "", ...body }).then(poll, fail);
  const button = (label, onclick) => el("button", { type: "button", onclick }, label);
  const card = el("section", { className: "relay-network" },
    el("h3", {}, `${network.name} as ${network.nick}`), state,
    el("div", { className: "relay-tools" },
      button("Connect", () => act(account, { kind: "connect", network: network.id }).then(show, fail)),
      button("Disconnect", () => run({ kind: "disconnect" })),
      target,
      button("Join", () => run({ kind: "join", target: target.value })),
      button("Part", () => run({ kind: "part", target: target.value }))),
    log,
    el("form", { className: "relay-send", onsubmit: (ev) => {
      ev.preventDefault();
      if (!text.value) return;
      run({ kind: "send", target: target.value, text: text.value }).then(() => { text.value = ""; });
    } }, text, el("button", { type: "submit" }, "Send")));
  card.start = () => { poll(); timer = setInterval(poll, POLL_MS); };
  card.stop = () => clearInterval(timer);
  return card;
}

async function start() {
  const config = await fetch("/api/irc/config", { cache: "no-store" }).then((r) => r.json()).catch(() => null);
  if (config?.enabled !== true) return;
  const session = await fetch("/api/auth/session", { cache: "no-store" }).then((r) => r.json()).catch(() => null);
  if (session?.authenticated !== true) return;
  const account = { userID: String(session.userID), csrf: String(session.csrf) };
  const listing = await getJSON("/api/irc/networks", account).catch(() => null);
  if (!listing?.networks?.length) return;
  const cards = listing.networks.map((n) => networkCard(account, n));
  const dialog = el("dialog", { id: "relay-dialog", className: "relay-dialog", ariaLabel: "IRC networks" },
    el("h2", {}, "IRC networks"), ...cards,
    el("form", { method: "dialog" }, el("button", { type: "submit" }, "Close")));
  dialog.addEventListener("close", () => cards.forEach((c) => c.stop()));
  const open = el("button", { id: "open-relay", type: "button", ariaHasPopup: "dialog", onclick: () => {
    dialog.showModal();
    cards.forEach((c) => c.start());
  } }, "IRC");
  document.body.append(dialog);
  (document.querySelector(".account") || document.body).prepend(open);
}

if (typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
