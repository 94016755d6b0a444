// Cosmetic badges by Twitch user ID. Lookups made while one frame's lines are drawn are asked
// together, at most 100 IDs a request; answers are cached (an ID without badges too), and an ID
// already asked for is not asked again while its answer is on the way. A failed request
// answers no badges and lets the IDs be asked again later. No DOM: fetch and the scheduler
// are handed in.

export const BATCH = 100;
const USER_ID = /^[0-9]{1,32}$/;

export class BadgeLookup {
  constructor({ fetch, schedule = (f) => setTimeout(f, 0), cacheSize = 5000 }) {
    Object.assign(this, { fetch, schedule, cacheSize });
    this.cache = new Map(); // id -> badges
    this.waiting = new Map(); // id -> [resolve]
    this.queued = [];
    this.scheduled = false;
  }

  // The badges of `userID` (an empty list when it has none or the lookup failed).
  badges(userID) {
    if (!USER_ID.test(userID || "")) return Promise.resolve([]);
    if (this.cache.has(userID)) return Promise.resolve(this.cache.get(userID));
    return new Promise((resolve) => {
      if (!this.waiting.has(userID)) {
        this.waiting.set(userID, []);
        this.queued.push(userID);
        if (!this.scheduled) {
          this.scheduled = true;
          this.schedule(() => this.flush());
        }
      }
      this.waiting.get(userID).push(resolve);
    });
  }

  // The cached badges of `userID`, or undefined when not known yet: lets a line be drawn
  // complete at once.
  known(userID) {
    return this.cache.get(userID);
  }

  flush() {
    this.scheduled = false;
    const ids = this.queued;
    this.queued = [];
    const requests = [];
    for (let i = 0; i < ids.length; i += BATCH) requests.push(this.ask(ids.slice(i, i + BATCH)));
    return Promise.all(requests);
  }

  async ask(ids) {
    let found = null;
    try {
      const res = await this.fetch(`/api/cosmetics?users=${ids.join(",")}`, { cache: "no-store" });
      if (res.ok) found = (await res.json()).badges || {};
    } catch {
      found = null;
    }
    for (const id of ids) {
      const badges = found ? sanitize(found[id]) : [];
      if (found) this.remember(id, badges);
      for (const resolve of this.waiting.get(id) || []) resolve(badges);
      this.waiting.delete(id);
    }
  }

  remember(id, badges) {
    this.cache.set(id, badges);
    if (this.cache.size > this.cacheSize) this.cache.delete(this.cache.keys().next().value);
  }
}

// Only https images from the answer, with their titles.
function sanitize(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((b) => b && typeof b.url === "string" && b.url.startsWith("https://") &&
    typeof b.title === "string").map((b) => ({ provider: String(b.provider || ""), url: b.url,
    title: b.title }));
}
