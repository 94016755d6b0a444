// The moderation card: on a clicked user's profile card, what the signed-in account may do in
// that channel and what it would act on (role and why, chat settings, Shield Mode, ban state),
// each as this read showed it.
const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

const SETTING_WORDS = { slow_mode: "slow mode", follower_mode: "followers-only", subscriber_mode: "subscribers-only",
  emote_mode: "emote-only", unique_chat_mode: "unique chat" };

// The lines of a moderation context.
export function moderationLines(m) {
  const on = Object.entries(SETTING_WORDS).filter(([k]) => m.settings?.[k] === true).map(([, w]) => w);
  if (Number.isInteger(m.settings?.slow_mode_wait_time) && m.settings.slow_mode === true) {
    on[on.indexOf("slow mode")] = `slow mode (${m.settings.slow_mode_wait_time} s)`;
  }
  return [`Your role: ${m.role} (${m.roleDetail})`, `Chat: ${on.length ? on.join(", ") : "no restrictions known"}`,
    `Shield Mode: ${m.shieldState}`, `${m.target}: ${m.targetState}`];
}

async function attach({ card, channel, login }) {
  if (!card || !/^[a-z0-9_]{1,25}$/.test(channel || "") || !/^[a-z0-9_]{1,25}$/.test(login || "")) return;
  const res = await fetch(`/api/auth/moderation-context?${new URLSearchParams({ channel, user: login })}`,
    { cache: "no-store" }).catch(() => null);
  if (!res || res.status === 401 || !card.isConnected) return;
  const box = el("section", { className: "moderation-card", ariaLabel: "Moderation" });
  if (!res.ok) {
    box.append(el("p", {}, (await res.text()).trim()));
  } else {
    const m = await res.json();
    box.append(...moderationLines(m).map((line) => el("p", {}, line)));
  }
  card.append(box);
}

if (typeof document !== "undefined") {
  document.addEventListener("murlow:profile-card", (ev) => attach(ev.detail || {}));
}
