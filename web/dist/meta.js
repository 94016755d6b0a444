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

  ask(url) {
    return askJSON(this.fetch, url);
  }
}

// The JSON answer of `url`, or null for a refusal or no answer.
async function askJSON(fetch, url) {
  try {
    const res = await fetch(url, { cache: "no-store" });
    return res.ok ? await res.json() : null;
  } catch {
    return null;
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

const text = (v, max = 300) => (typeof v === "string" ? v.slice(0, max) : "");

// A user's profile card as shown: only https images, texts bounded.
export function sanitizeProfile(p) {
  if (!isObject(p) || !CHANNEL.test(p.login || "")) return null;
  return {
    login: p.login,
    name: text(p.name, 50) || p.login,
    bio: text(p.bio),
    image: /^https:\/\//.test(p.image || "") ? text(p.image, 2048) : "",
    created: text(p.created, 40),
    followers: Number.isSafeInteger(p.followers) ? p.followers : null,
    partner: p.partner === true,
    affiliate: p.affiliate === true,
  };
}

// The video ID in a recording's address (https://www.twitch.tv/videos/123), or "".
export function vodID(url) {
  const m = /^https:\/\/(?:www\.)?twitch\.tv\/videos\/([0-9]{1,20})$/.exec(url || "");
  return m ? m[1] : "";
}

// Profiles by login and checked recordings by channel/ID, each asked once while it succeeds.
export class Profiles {
  constructor({ fetch }) {
    this.fetch = fetch;
    this.asked = new Map();
  }

  once(key, url, read) {
    if (!this.asked.has(key)) {
      const p = askJSON(this.fetch, url).then((answer) => {
        const value = answer ? read(answer) : null;
        if (!value) this.asked.delete(key);
        return value;
      });
      this.asked.set(key, p);
      if (this.asked.size > 500) this.asked.delete(this.asked.keys().next().value);
    }
    return this.asked.get(key);
  }

  profile(login) {
    if (!CHANNEL.test(login || "")) return Promise.resolve(null);
    return this.once(`user:${login}`, `/api/users/${login}`, sanitizeProfile);
  }

  // The recording when the server confirms it exists and is public, else null.
  recording(channel, vod) {
    const id = vodID(vod?.url);
    if (!id || !CHANNEL.test(channel || "")) return Promise.resolve(null);
    return this.once(`vod:${channel}/${id}`, `/api/channels/${channel}/vod/${id}`,
      (v) => (vodID(v.url) === id ? { url: v.url, title: text(v.title), start: text(v.start, 40) } :
        null));
  }
}
