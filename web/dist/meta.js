// What the server knows about a channel (its emotes, badges and stream) and about users, each
// asked once and shared by every pane; a refresh asks the server to fetch 7TV or BTTV anew.
// No DOM: fetch is handed in.

const CHANNEL = /^[a-z0-9_]{1,25}$/;
const REFRESHABLE = ["7TV", "BTTV"];
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export class ChannelMeta {
  constructor({ fetch, onChange = () => {} }) {
    Object.assign(this, { fetch, onChange });
    this.known = new Map(); // channel -> answer
    this.asked = new Map(); // channel -> Promise
  }

  get(channel) {
    return this.known.get(channel);
  }

  load(channel, refresh = []) {
    if (!CHANNEL.test(channel)) return Promise.resolve(null);
    if (!refresh.length && this.asked.has(channel)) return this.asked.get(channel);
    const wanted = refresh.filter((p) => REFRESHABLE.includes(p));
    const query = wanted.length ? `?refresh=${wanted.join(",")}` : "";
    const p = this.ask(`/api/channels/${channel}${query}`).then((answer) => {
      if (answer) {
        this.known.set(channel, sanitizeChannel(answer));
        this.onChange(channel);
      } else if (!this.known.has(channel)) {
        this.asked.delete(channel); // a later pane asks again
      }
      return this.known.get(channel) || null;
    });
    this.asked.set(channel, p);
    return p;
  }

  async ask(url) {
    try {
      const res = await this.fetch(url, { cache: "no-store" });
      return res.ok ? await res.json() : null;
    } catch {
      return null;
    }
  }
}

function sanitizeChannel(a) {
  const stream = isObject(a.stream) ? a.stream : {};
  const text = (v) => (typeof v === "string" || typeof v === "number" ? String(v) : "");
  return {
    emotes: isObject(a.emotes) ? a.emotes : {},
    badges: isObject(a.badges) ? a.badges : {},
    ffzRoleBadges: isObject(a.ffzRoleBadges) ? a.ffzRoleBadges : {},
    stream: { uptime: text(stream.uptime), viewers: text(stream.viewers),
      title: text(stream.title), game: text(stream.game) },
    lastVod: isObject(a.lastVod) && /^https:\/\//.test(a.lastVod.url || "") ? a.lastVod : null,
  };
}

// The providers whose channel emotes the server may fetch anew, from its provider config.
export function refreshable(config) {
  const list = Array.isArray(config?.providers) ? config.providers : [];
  return REFRESHABLE.filter((p) => list.includes(p));
}

// The header words for a stream: [title, category, "<uptime> · 345 viewers"], the uptime in
// the status service's own words.
export function streamWords(stream) {
  if (!stream) return ["", "", ""];
  const bits = [];
  if (stream.uptime) bits.push(stream.uptime);
  if (stream.viewers) bits.push(`${stream.viewers} viewers`);
  return [stream.title || "", stream.game || "", bits.join(" · ")];
}
