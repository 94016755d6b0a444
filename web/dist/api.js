// Calls to the server's own API that the panels share.

// A request ID the server keeps receipts under: 32 random hex digits.
export function freshID() {
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}

// POSTs `body` as JSON with the session's CSRF token. Answers {status, answer}: the HTTP status
// (0 when none came) and the JSON answer (null when none could be read).
export async function postJSON(fetch, url, csrf, body) {
  let status = 0;
  try {
    const res = await fetch(url, { method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
      body: JSON.stringify(body) });
    status = res.status;
    return { status, answer: await res.json() };
  } catch {
    return { status, answer: null };
  }
}

// The signed-in state as the server tells it, or null.
export function readSession() {
  return fetch("/api/auth/session", { cache: "no-store" }).then((r) => r.json()).catch(() => null);
}
