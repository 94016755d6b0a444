// A chat line's text cut into pieces to draw: text, emotes and links. Twitch's emotes come from
// the line's `emotes` tag (ranges in code points, not the UTF-16 units of JS strings); every
// other word is looked up in the channel's catalog (7TV, BTTV, FFZ). A zero-width emote that
// follows another emote is laid over it. No DOM, so node's tests run it as is.

const TWITCH_ID = /^[A-Za-z0-9_]{1,64}$/;
const MAX_RANGES = 500;
const MAX_WORDS = 1000;

// `id:0-4,6-10/id2:12-15` as sorted, non-overlapping ranges inside `length` code points; a
// malformed or overlapping range is dropped, not the whole tag.
export function parseEmotesTag(tag, length) {
  const ranges = [];
  for (const part of String(tag || "").split("/")) {
    const colon = part.indexOf(":");
    const id = part.slice(0, colon);
    if (colon < 0 || !TWITCH_ID.test(id)) continue;
    for (const span of part.slice(colon + 1).split(",")) {
      const m = /^(\d{1,6})-(\d{1,6})$/.exec(span);
      if (!m) continue;
      const start = Number(m[1]);
      const end = Number(m[2]);
      if (start > end || end >= length) continue;
      ranges.push({ id, start, end });
      if (ranges.length >= MAX_RANGES) break;
    }
  }
  ranges.sort((a, b) => a.start - b.start);
  const kept = [];
  for (const r of ranges) {
    if (!kept.length || kept[kept.length - 1].end < r.start) kept.push(r);
  }
  return kept;
}

export function twitchEmoteURL(id, still) {
  return `https://static-cdn.jtvnw.net/emoticons/v2/${id}/${still ? "static" : "default"}/dark/2.0`;
}

const https = (u) => typeof u === "string" && u.startsWith("https://");

// The catalog entry for `word`, checked, or null.
function catalogEmote(catalog, word) {
  if (!catalog || !Object.hasOwn(catalog, word)) return null;
  const e = catalog[word];
  if (!e || typeof e !== "object" || !https(e.url)) return null;
  return e;
}

function emotePiece(code, e, still) {
  const stopped = e.animated === true && still && https(e.staticUrl);
  return { kind: "emote", code, url: stopped ? e.staticUrl : e.url, source: String(e.source || ""),
    animated: e.animated === true && !stopped,
    zeroWidth: e.zeroWidth === true, overlays: [] };
}

export function linkURL(word) {
  if (!/^https?:\/\//i.test(word) || word.length > 2048) return null;
  try {
    const u = new URL(word);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

// Pieces of `text`: {kind: "text", text}, {kind: "link", text, url} or {kind: "emote", code,
// url, source, animated, zeroWidth, overlays}. `catalog` is the channel's code -> emote map;
// `still` asks for still images of animated emotes, `overlay` false draws zero-width emotes
// side by side.
export function tokenize(text, emotesTag, catalog, { still = false, overlay = true } = {}) {
  const points = Array.from(String(text || ""));
  const pieces = [];
  let words = 0;
  const addText = (t) => {
    for (const word of t.split(/(\s+)/)) {
      if (!word) continue;
      const e = !/^\s/.test(word) && words++ < MAX_WORDS ? catalogEmote(catalog, word) : null;
      const url = e ? null : linkURL(word);
      if (e) addEmote(emotePiece(word, e, still));
      else if (url) pieces.push({ kind: "link", text: word, url });
      else pushText(word);
    }
  };
  const pushText = (t) => {
    const last = pieces[pieces.length - 1];
    if (last && last.kind === "text") last.text += t;
    else pieces.push({ kind: "text", text: t });
  };
  // Laid over the emote before it when only white space is between them.
  const addEmote = (piece) => {
    if (piece.zeroWidth && overlay) {
      const last = pieces[pieces.length - 1];
      const gap = last && last.kind === "text" && !last.text.trim();
      const base = gap ? pieces[pieces.length - 2] : last;
      if (base && base.kind === "emote" && !base.zeroWidth) {
        if (gap) pieces.pop();
        base.overlays.push(piece);
        return;
      }
    }
    pieces.push(piece);
  };
  let at = 0;
  for (const r of parseEmotesTag(emotesTag, points.length)) {
    if (r.start > at) addText(points.slice(at, r.start).join(""));
    const code = points.slice(r.start, r.end + 1).join("");
    pieces.push({ kind: "emote", code, url: twitchEmoteURL(r.id, still), source: "Twitch",
      animated: false, zeroWidth: false, overlays: [] });
    at = r.end + 1;
  }
  if (at < points.length) addText(points.slice(at).join(""));
  return pieces;
}

// The badge images of a line's `badges` tag (`subscriber/12,moderator/1`), in the tag's order:
// the channel's own versions from `badges` (set -> version -> {url, title}), FFZ's artwork for
// moderators and VIPs from `roles` where the channel has it and `useRole(set)` allows it.
export function badgeImages(tag, badges, roles, useRole = () => true) {
  const out = [];
  for (const part of String(tag || "").split(",").slice(0, 20)) {
    const slash = part.indexOf("/");
    if (slash <= 0) continue;
    const set = part.slice(0, slash);
    const version = part.slice(slash + 1);
    let b = null;
    if ((set === "moderator" || set === "vip") && roles && Object.hasOwn(roles, set) &&
        useRole(set)) {
      b = roles[set];
    } else if (badges && Object.hasOwn(badges, set) && badges[set] &&
               typeof badges[set] === "object" && Object.hasOwn(badges[set], version)) {
      b = badges[set][version];
    }
    if (b && https(b.url)) out.push({ set, url: b.url, title: String(b.title || set) });
  }
  return out;
}
