// Sending to chat as the signed-in user. A message keeps its request ID until it is known to be
// sent or another message is written, so a retry after a lost or uncertain answer can never
// post it twice: the server answers the first outcome again. No DOM: fetch and the ID maker are
// handed in.

export const MAX_MESSAGE = 500;

export function freshID() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Words before any request: the server's own rule for a message.
export function messageProblem(text) {
  const t = String(text);
  if (!t.trim()) return "Nothing to send.";
  if ([...t].length > MAX_MESSAGE || /[\u0000-\u001f\u007f-\u009f]/.test(t)) {
    return "Use 1–500 characters without line breaks or control characters";
  }
  return "";
}

// One state-changing request of the session: {status, answer}, answer null when none was read.
export async function postJSON({ fetch, csrf }, url, body) {
  try {
    const res = await fetch(url, { method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
      body: JSON.stringify(body) });
    return { status: res.status, answer: await res.json() };
  } catch {
    return { status: 0, answer: null };
  }
}

export class ChatSender {
  constructor({ fetch, csrf, newID = freshID }) {
    Object.assign(this, { fetch, csrf, newID });
    this.pending = null; // {channel, message, replyID, requestID}
  }

  // Answers {state, text}: state "sent", "uncertain" (Twitch may have acted: check chat before
  // retrying), "refused" (not sent, the server's words) or "unanswered" (no answer: as uncertain).
  async send(channel, message, replyID = "") {
    const problem = messageProblem(message);
    if (problem) return { state: "refused", text: problem };
    const p = this.pending;
    if (!p || p.channel !== channel || p.message !== message || p.replyID !== replyID) {
      this.pending = { channel, message, replyID, requestID: this.newID() };
    }
    const body = { channel, message, requestID: this.pending.requestID };
    if (replyID) body.replyID = replyID;
    const { status, answer } = await postJSON(this, "/api/chat/send", body);
    if (!answer || typeof answer !== "object") {
      return { state: "unanswered",
        text: "No answer from the server. Check chat before retrying; a retry cannot post twice." };
    }
    const error = typeof answer.error === "string" ? answer.error.slice(0, 300) : "";
    if (answer.uncertain === true) {
      return { state: "uncertain",
        text: `${error || "Twitch did not confirm the send"}. Check chat before retrying.` };
    }
    if (answer.sent === true || (status >= 200 && status < 300 && !error)) {
      this.pending = null;
      return { state: "sent", text: typeof answer.detail === "string" ? answer.detail.slice(0, 300) :
        "" };
    }
    // A refusal by rule will be refused again: the next try of this text starts afresh.
    if (status !== 429 && status < 500) this.pending = null;
    return { state: "refused", text: `Not sent: ${error || `the server answered ${status}`}` };
  }
}
