// The overlay for streaming software: overlay.html?channel=a shows the newest lines of one
// channel (or a comma-separated few) over a transparent page, with no controls. Lines that
// moderators remove disappear; status is shown only while the view is not connected.
import { MAX_CHANNELS, parseChannels } from "./chat.js";
import { ChatConnection, ChatView } from "./view.js";

const status = document.getElementById("status");
const view = new ChatView(document.getElementById("lines"), {
  limit: 100,
  notices: false,
  deleted: "remove",
  minContrast: 3,
});

function showStatus({ state, detail }) {
  document.documentElement.dataset.chatState = state;
  status.hidden = state === "connected";
  status.textContent = detail || state;
}

const params = new URLSearchParams(location.search);
const raw = params.get("channel") || params.get("channels") || "";
const parsed = raw.trim() ? parseChannels(raw, MAX_CHANNELS) : { error: "no channel selected" };
if (parsed.error) {
  status.textContent = parsed.error;
} else {
  view.reset(parsed.channels);
  new ChatConnection(parsed.channels, {
    onMessage: (message, replay) => view.apply(message, replay),
    onStatus: showStatus,
  }).start();
}
