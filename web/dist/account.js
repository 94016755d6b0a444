// What the server offers this page, read once at start: its limits, the sign-in state and which
// of sync, uploads and cosmetic badges are on. A route that does not answer counts as off.
async function json(url) {
  try {
    const res = await fetch(url, { cache: "no-store" });
    return res.ok ? await res.json() : null;
  } catch {
    return null;
  }
}

const positive = (n, fallback) => (Number.isInteger(n) && n > 0 ? n : fallback);

export async function serverFeatures() {
  const [config, session, sync, uploads, cosmetics, providerServices] = await Promise.all([
    json("/api/public-config"), json("/api/auth/session"), json("/api/sync/config"),
    json("/api/uploads/config"), json("/api/cosmetics/config"),
    json("/api/provider-services/config")]);
  const signedIn = session?.authenticated === true && /^[0-9]{1,30}$/.test(session.userID || "");
  return {
    paneChannels: positive(config?.paneChannels, 6),
    workspaceChannels: positive(config?.workspaceChannels, 12),
    signIn: session?.enabled === true,
    account: signedIn ?
      { login: String(session.login || ""), userID: session.userID, csrf: String(session.csrf),
        personalChat: session.personalChatEnabled === true,
        privateViews: [["automod", session.automodEnabled], ["suspicious", session.suspiciousEnabled],
          ["user-holds", session.userFeedbackEnabled]].filter(([, on]) => on === true).map(([kind]) => kind) } :
      null,
    sync: sync?.enabled === true,
    uploads: uploads?.enabled === true ?
      { maxBytes: positive(uploads.maxBytes, 0), retentionSeconds: uploads.retentionSeconds } :
      null,
    cosmetics: Array.isArray(cosmetics?.providers) && cosmetics.providers.length > 0,
    providerServices,
  };
}

// Ends the session; the page reloads signed out either way.
export async function signOut(account) {
  try {
    await fetch("/api/auth/logout", { method: "POST", headers: { "X-CSRF-Token": account.csrf } });
  } catch {
    // signed out locally all the same
  }
}

// Words for the `auth` parameter the sign-in sends the browser back with.
export function signInOutcome(value) {
  return {
    denied: "Sign-in was cancelled on Twitch.",
    failed: "Sign-in failed; try again.",
    "account-mismatch": "Twitch signed in another account than this browser's; sign in again.",
  }[value] || "";
}
