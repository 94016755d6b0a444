// Where the document lives: the browser's storage while signed out, the account's sync
// document once signed in. Saving to the account follows its revision rules: the last revision
// read goes in If-Match, every change carries a new request ID (kept when the same change is
// tried again), and a 409 means another device saved first: read again, merge, save the merge.
// A document the server would refuse is never sent. No DOM: fetch and timers are handed in.
import { mergeDocuments, same } from "./merge.js";
import { documentProblem } from "./sync_rules.js";
import { randomHex } from "./workspaces.js";

const LOCAL_KEY = "murlow.document";

export class LocalDocuments {
  constructor(storage) {
    this.storage = storage;
  }

  // The stored document, or null when there is none the server would accept.
  load() {
    try {
      const doc = JSON.parse(this.storage.getItem(LOCAL_KEY) || "null");
      return doc && !documentProblem(doc) ? doc : null;
    } catch {
      return null;
    }
  }

  save(doc) {
    const problem = documentProblem(doc);
    if (problem) return { problem };
    try {
      this.storage.setItem(LOCAL_KEY, JSON.stringify(doc));
      return {};
    } catch {
      return { problem: "The browser refused to store the workspaces." };
    }
  }
}

// The server's words for a refusal: its plain-text body, else the status.
export async function refusalText(res) {
  let text = "";
  try {
    text = (await res.text()).trim().slice(0, 300);
  } catch {
    // the status will do
  }
  return text || `The server answered ${res.status}.`;
}

const MAX_ROUNDS = 5;

// The account's document. `onMerged(doc)` gets the document the page should show after a merge
// with another device's save; `onStatus({state, text})` says how saving goes: "saved", "saving",
// "retrying" (with the seconds in text), "refused".
export class AccountDocuments {
  constructor({ fetch, userID, csrf, onMerged = () => {}, onStatus = () => {},
    setTimer = setTimeout, retryMs = 5000 }) {
    Object.assign(this, { fetch, userID, csrf, onMerged, onStatus, setTimer, retryMs });
    this.revision = "0";
    this.base = null;
    this.pending = null;
    this.saving = false;
  }

  headers(write) {
    const h = { "X-Account-ID": this.userID };
    if (write) Object.assign(h, { "X-CSRF-Token": this.csrf, "Content-Type": "application/json" });
    return h;
  }

  // The account's document (null when it has none yet), or {problem}.
  async load() {
    const read = await this.read();
    if (read.problem) return read;
    this.revision = read.revision;
    this.base = read.document;
    return { doc: read.document };
  }

  // What another device saved since this page last read, merged with `current`: the document
  // the page should show, or null when nothing changed elsewhere (or a save is under way,
  // which meets any change by itself).
  async refresh(current) {
    if (this.saving) return null;
    const read = await this.read();
    if (read.problem || read.revision === this.revision || this.saving) return null;
    const merged = read.document ? mergeDocuments(this.base, current, read.document) : current;
    this.revision = read.revision;
    this.base = read.document;
    if (!same(merged, read.document)) this.save(merged);
    return merged;
  }

  async read() {
    let res;
    try {
      res = await this.fetch("/api/sync", { headers: this.headers(false), cache: "no-store" });
    } catch {
      return { problem: "The server cannot be reached." };
    }
    if (res.status !== 200) return { problem: await refusalText(res) };
    const body = await res.json();
    return { revision: String(body.revision), document: body.document };
  }

  // Saves `doc`, or queues it behind the save in flight. Answers {problem} at once when the
  // server would refuse the document, so the page can keep what it had.
  save(doc) {
    const problem = documentProblem(doc);
    if (problem) {
      this.onStatus({ state: "refused", text: problem });
      return { problem };
    }
    this.pending = doc;
    if (!this.saving) this.run();
    return {};
  }

  async run() {
    this.saving = true;
    let requestID = "";
    let sent = null;
    let rounds = 0;
    while (this.pending) {
      const doc = this.pending;
      if (doc !== sent) requestID = randomHex();
      sent = doc;
      this.onStatus({ state: "saving", text: "" });
      const answer = await this.put(doc, requestID);
      if (answer.ok) {
        this.revision = answer.revision;
        this.base = answer.document;
        if (this.pending === doc) this.pending = null;
        rounds = 0;
        continue;
      }
      if (answer.conflict && ++rounds <= MAX_ROUNDS) {
        const read = await this.read();
        if (read.problem) {
          this.onStatus({ state: "refused", text: read.problem });
          break;
        }
        const mine = this.pending;
        const merged = mergeDocuments(this.base, mine, read.document);
        this.revision = read.revision;
        this.base = read.document;
        const problem = documentProblem(merged);
        this.pending = problem || same(merged, read.document) ? null : merged;
        this.onMerged(problem ? read.document : merged);
        if (problem) this.onStatus({ state: "refused", text: problem });
        continue;
      }
      if (answer.retry) {
        // The same change again with the same request ID: applied once at most.
        const seconds = Math.round(this.retryMs / 1000);
        this.onStatus({ state: "retrying", text: `${answer.text} Trying again in ${seconds} s.` });
        await new Promise((resolve) => this.setTimer(resolve, this.retryMs));
        continue;
      }
      this.onStatus({ state: "refused", text: answer.text });
      this.saving = false;
      return;
    }
    this.saving = false;
    if (!this.pending) this.onStatus({ state: "saved", text: "" });
  }

  async put(doc, requestID) {
    let res;
    try {
      res = await this.fetch("/api/sync", {
        method: "PUT",
        headers: { ...this.headers(true), "If-Match": `"${this.revision}"` },
        body: JSON.stringify({ requestID, document: doc }),
      });
    } catch {
      return { retry: true, text: "The server cannot be reached." };
    }
    if (res.status === 200) {
      const body = await res.json();
      return { ok: true, revision: String(body.revision), document: body.document };
    }
    if (res.status === 409) return { conflict: true };
    const text = await refusalText(res);
    return { retry: res.status === 503 || res.status === 429, text };
  }
}
