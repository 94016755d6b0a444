// Sending to chat as the signed-in user. A message keeps its request ID until it is known to be
// sent or another message is written, so a retry after a lost or uncertain answer can never
// post it twice: the server answers the first outcome again. No DOM: fetch and the ID maker are
// handed in.

import { freshID, postJSON } from "./api.js";

export const MAX_MESSAGE = 500;

// Words before any request: the server's own rule for a message.
export function messageProblem(text) {
  const t = String(text);
  if (!t.trim()) return "Nothing to send.";
  if ([...t].length > MAX_MESSAGE || /[\u0000-\u001f\u007f-\u009f]/.test(t)) {
    return "Use 1–500 characters without line breaks or control characters";
  }
  return "";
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
    const { status, answer } = await postJSON(this.fetch, "/api/chat/send", this.csrf, body);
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
