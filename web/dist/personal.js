// The signed-in user's own Twitch chat connection for the active workspace's channels. The
// server forwards the user's own state lines over it and carries /me actions through it; this
// keeps one socket open while signed in and reports how it stands. The server ends a socket
// on every upstream failure and says why; the page then asks again after a growing pause.
// No DOM: WebSocket, fetch and the timers are handed in.

const FIRST_PAUSE = 5000;
const LONGEST_PAUSE = 60000;

export class PersonalChat {
  constructor({ onStatus, fetch, WebSocket, setTimeout, clearTimeout, origin }) {
    Object.assign(this, { onStatus, fetch, WebSocket, setTimeout, clearTimeout, origin });
    this.channels = "";
    this.socket = null;
    this.timer = null;
    this.pause = FIRST_PAUSE;
    this.generation = 0; // a newer follow() makes older sockets' events stale
  }

  // Holds a socket for `channels` (a list of logins); an empty list closes it.
  follow(channels) {
    const list = channels.join(",");
    if (list === this.channels) return;
    this.channels = list;
    this.pause = FIRST_PAUSE;
    this.connect();
  }

  close() {
    this.channels = "";
    this.connect();
  }

  stop() {
    this.generation += 1;
    if (this.timer !== null) this.clearTimeout(this.timer);
    this.timer = null;
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close();
  }

  async connect() {
    this.stop();
    if (!this.channels) {
      this.onStatus({ state: "", detail: "" });
      return;
    }
    const generation = this.generation;
    const query = "channels=" + encodeURIComponent(this.channels);
    let admission = null;
    try {
      const res = await this.fetch("/api/auth/chat-admission?" + query);
      admission = await res.json();
    } catch {
      admission = null;
    }
    if (generation !== this.generation) return;
    if (!admission || admission.allowed !== true) {
      const detail = typeof admission?.detail === "string" ? admission.detail.slice(0, 200) :
        "Personal chat unavailable; public chat continues";
      this.onStatus({ state: "unavailable", detail });
      const retry = Number(admission?.retryAfter);
      if (!admission || retry > 0) this.retry(generation, retry > 0 ? retry * 1000 : 0);
      return;
    }
    const url = this.origin.replace(/^http/, "ws") + "/api/auth/chat?" + query;
    const socket = new this.WebSocket(url);
    this.socket = socket;
    let last = "";
    this.onStatus({ state: "connecting", detail: "Connecting personal chat state" });
    socket.addEventListener("message", (ev) => {
      if (generation !== this.generation) return;
      let event = null;
      try {
        event = JSON.parse(ev.data);
      } catch {
        return;
      }
      if (event?.type !== "status" || typeof event.state !== "string") return;
      last = typeof event.detail === "string" ? event.detail.slice(0, 200) : "";
      if (event.state === "connected") this.pause = FIRST_PAUSE;
      this.onStatus({ state: event.state, detail: last });
    });
    socket.addEventListener("close", () => {
      if (generation !== this.generation) return;
      this.socket = null;
      this.onStatus({ state: "reconnecting",
        detail: last && last !== "Personal chat state connected" ? last :
          "Personal chat connection ended; retrying" });
      this.retry(generation, 0);
    });
  }

  retry(generation, wait) {
    const delay = Math.max(wait, this.pause);
    this.pause = Math.min(this.pause * 2, LONGEST_PAUSE);
    this.timer = this.setTimeout(() => {
      this.timer = null;
      if (generation === this.generation) this.connect();
    }, delay);
  }
}
