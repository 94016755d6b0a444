// Cards for links in chat from /api/preview: asked only when a link comes into view, at most
// `slots` at a time, each address once (its answer, or its failure, is kept). No DOM: fetch
// is handed in.

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v, max) => (typeof v === "string" ? v.trim().slice(0, max) : "");
const https = (v) => (typeof v === "string" && /^https:\/\//.test(v) && v.length <= 2048 ? v : "");

// The card as shown: texts bounded, images only from https addresses; null when it says nothing.
export function sanitizeCard(c) {
  if (!isObject(c)) return null;
  const card = { title: text(c.title, 200), site: text(c.site, 80),
    description: text(c.description, 300), image: https(c.image) };
  return card.title || card.description || card.image ? card : null;
}

export class PreviewLoader {
  constructor({ fetch, slots = 3, cacheSize = 300 }) {
    Object.assign(this, { fetch, slots, cacheSize });
    this.cards = new Map(); // url -> Promise<card|null>
    this.queue = [];
    this.running = 0;
  }

  card(url) {
    let p = this.cards.get(url);
    if (!p) {
      p = new Promise((resolve) => {
        this.queue.push([url, resolve]);
        this.next();
      });
      this.cards.set(url, p);
      if (this.cards.size > this.cacheSize) this.cards.delete(this.cards.keys().next().value);
    }
    return p;
  }

  next() {
    while (this.running < this.slots && this.queue.length) {
      const [url, resolve] = this.queue.shift();
      this.running++;
      this.ask(url).then(resolve).finally(() => {
        this.running--;
        this.next();
      });
    }
  }

  async ask(url) {
    try {
      const res = await this.fetch(`/api/preview?url=${encodeURIComponent(url)}`);
      return res.ok ? sanitizeCard(await res.json()) : null;
    } catch {
      return null;
    }
  }
}
