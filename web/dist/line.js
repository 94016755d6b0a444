// One chat line on the page, drawn from its parsed parts (an entry of ChatLog), always as text
// nodes and images, never as markup: emotes, Twitch badges then cosmetic ones before the name,
// links with a place for their card.
import { formatTime, readableColor } from "./chat.js";
import { badgeImages, tokenize } from "./emotes.js";

export function element(tag, className, text) {
  const el = document.createElement(tag);
  el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// options: showChannel, background, minContrast, timeFormat, badges (a list of {url, title}
// or undefined while unknown: the line then keeps an empty place for them), meta (the channel's
// catalog answer, when known), stillEmotes, overlayZeroWidth, ffzRoles ({moderator, vip}).
export function renderLine(entry, options = {}) {
  const line = element("div", `line ${entry.kind}`);
  if (entry.replay) {
    line.classList.add("replay");
    line.title = "from recent history";
  }
  if (entry.id) line.dataset.id = entry.id;
  line.dataset.channel = entry.channel;
  const time = element("time", "time", formatTime(entry.timestamp, options.timeFormat));
  if (entry.timestamp) time.dateTime = new Date(entry.timestamp).toISOString();
  line.append(time);
  if (options.showChannel) line.append(element("span", "channel", `#${entry.channel}`));
  if (entry.system) line.append(element("span", "system", entry.system));
  if (entry.name && entry.text) {
    const meta = options.meta || {};
    const own = element("span", "twitch-badges");
    fillBadges(own, badgeImages(entry.badgesTag, meta.badges, meta.ffzRoleBadges,
      (role) => options.ffzRoles?.[role] !== false));
    const badges = element("span", "badges");
    if (options.badges) fillBadges(badges, options.badges);
    line.append(own, badges);
    const name = element("span", "name", entry.name);
    if (entry.login) name.dataset.login = entry.login;
    name.style.color = readableColor(entry.color, entry.login, options.background || "#000000",
      options.minContrast || 4.5);
    line.append(name);
    if (entry.kind !== "action") line.append(element("span", "separator", ":"));
    const text = element("span", "text");
    if (entry.deleted) text.textContent = "message deleted";
    else fillText(text, entry, meta.emotes, options);
    if (entry.kind === "action") text.style.color = name.style.color;
    line.append(text);
  }
  if (entry.deleted) line.classList.add("deleted");
  return line;
}

function fillText(slot, entry, catalog, options) {
  const how = { still: options.stillEmotes === true, overlay: options.overlayZeroWidth !== false };
  for (const piece of tokenize(entry.text, entry.emotesTag, catalog, how)) {
    if (piece.kind === "text") {
      slot.append(piece.text);
    } else if (piece.kind === "link") {
      const a = element("a", "link", piece.text);
      a.href = piece.url;
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      slot.append(a);
    } else {
      const wrap = element("span", "emote-wrap");
      wrap.append(emoteImage(piece, "emote"));
      for (const o of piece.overlays) wrap.append(emoteImage(o, "emote zero-width"));
      slot.append(wrap);
    }
  }
}

function emoteImage(piece, className) {
  const img = document.createElement("img");
  img.className = className;
  img.src = piece.url;
  img.alt = piece.code;
  img.title = piece.source ? `${piece.code} (${piece.source})` : piece.code;
  img.dataset.source = piece.source;
  img.referrerPolicy = "no-referrer";
  img.loading = "lazy";
  return img;
}

export function fillBadges(slot, badges) {
  slot.replaceChildren(...badges.map((b) => {
    const img = document.createElement("img");
    img.className = "badge";
    img.src = b.url;
    img.alt = b.title;
    img.title = b.title;
    img.width = 18;
    img.height = 18;
    img.referrerPolicy = "no-referrer";
    return img;
  }));
}

// The colour names must read against: the first opaque background up the tree.
export function pageBackground(el) {
  for (let node = el; node && node.nodeType === 1; node = node.parentElement) {
    const m = /rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\)/.exec(
      getComputedStyle(node).backgroundColor);
    if (m && (m[4] === undefined || Number(m[4]) > 0.5)) {
      return "#" + [m[1], m[2], m[3]].map((c) => Number(c).toString(16).padStart(2, "0")).join("");
    }
  }
  return "#000000";
}
