// The chat page: index.html?channels=a,b reads those channels in one view. The channel field
// changes the list in place and keeps the address in step, so a reload opens the same view.
import { LostConnection, MAX_CHANNELS, parseChannels } from "./chat.js";
import { ChatConnection, ChatView, workspaceLimit } from "./view.js";

const form = document.getElementById("channel-form");
const field = document.getElementById("channels");
const problem = document.getElementById("problem");
const status = document.getElementById("status");
const lostBanner = document.getElementById("lost");
const view = new ChatView(document.getElementById("lines"), { limit: 500 });

let limit = MAX_CHANNELS;
let connection = null;

const STATE_TEXT = {
  checking: "Checking capacity",
  connecting: "Connecting to Twitch",
  connected: "Connected",
  reconnecting: "Reconnecting",
  waiting: "Disconnected",
  refused: "Refused",
};

// A lost connection stays in view, counting down to the next attempt, until one succeeds.
const lost = new LostConnection();
let lostTimer = 0;

function showLost() {
  const text = lost.text(Date.now());
  lostBanner.textContent = text;
  lostBanner.hidden = !text;
  clearInterval(lostTimer);
  lostTimer = 0;
  if (lost.notice()?.retryAt) lostTimer = setInterval(showLostTick, 250);
}

function showLostTick() {
  lostBanner.textContent = lost.text(Date.now());
}

function showStatus(update) {
  const { state, detail } = update;
  document.documentElement.dataset.chatState = state;
  status.className = `status ${state}`;
  status.textContent = detail ? `${STATE_TEXT[state] || state}: ${detail}` : STATE_TEXT[state] || state;
  lost.update(update, Date.now());
  showLost();
}

function showProblem(text) {
  problem.textContent = text;
  problem.hidden = !text;
}

function open(channels) {
  if (connection) connection.stop();
  connection = null;
  view.reset(channels);
  lost.update({ state: "connected" }, Date.now());
  showLost();
  field.value = channels.join(", ");
  document.title = channels.length ? `${channels.map((c) => `#${c}`).join(" ")} · murlow` : "murlow";
  if (!channels.length) {
    delete document.documentElement.dataset.chatState;
    status.textContent = "Choose one or more channels to read.";
    status.className = "status";
    return;
  }
  connection = new ChatConnection(channels, {
    onMessage: (message, replay) => view.apply(message, replay),
    onStatus: showStatus,
  });
  connection.start();
}

// Other query parameters stay; commas stay readable.
function rememberInAddress(channels) {
  const params = new URLSearchParams(location.search);
  params.set("channels", channels.join(","));
  const query = params.toString().replace(/%2C/gi, ",");
  history.replaceState(null, "", `${location.pathname}?${query}${location.hash}`);
}

form.addEventListener("submit", (ev) => {
  ev.preventDefault();
  const parsed = parseChannels(field.value, limit);
  if (parsed.error) {
    showProblem(parsed.error);
    return;
  }
  showProblem("");
  rememberInAddress(parsed.channels);
  open(parsed.channels);
});

async function main() {
  limit = await workspaceLimit(MAX_CHANNELS);
  const raw = new URLSearchParams(location.search).get("channels") || "";
  field.value = raw;
  if (!raw.trim()) {
    open([]);
    return;
  }
  const parsed = parseChannels(raw, limit);
  if (parsed.error) {
    showProblem(parsed.error);
    status.textContent = "";
    return;
  }
  open(parsed.channels);
}

main();
