// The server's rules for the device-sync document, so the page never sends one it would refuse:
// the structural bounds of the whole text, the records and their closed sets of keys. Answers
// the server's own sentence for the first rule broken. No DOM and no imports.

export const FORMAT = "tavvik-device-sync";
export const MAX_WORKSPACES = 20;
export const MAX_WORKSPACE_CHANNELS = 24;
export const MAX_BOOKMARKS = 200;
export const MAX_CONTEXT = 5;
export const MAX_DOCUMENT_BYTES = 2097152;
export const MAX_MILLIS = 8640000000000000;
export const FOCUS = ["log", "message", "picker-open", "archive-open", "display-open",
  "video-open"];
export const BOOKMARK_COMMANDS = ["PRIVMSG", "USERNOTICE", "NOTICE", "CLEARCHAT", "CLEARMSG"];

export const CHANNEL = /^[a-z0-9_]{1,25}$/;
export const RECORD_ID = /^[A-Za-z0-9_-]{1,80}$/;
export const REVISION = /^[a-f0-9]{32}$/;

const MAX_TOKENS = 50000;
const MAX_STRING_BYTES = 16000;
const MAX_DEPTH = 16;
const MAX_MEMBERS = 128;
const MAX_ELEMENTS = 200;

const encoder = new TextEncoder();
export const byteLength = (s) => encoder.encode(s).length;

// Valid UTF-8 (no lone surrogate), at most `max` code points and 4 * max bytes, and no control
// character but tab, line feed and carriage return.
export function validText(s, max) {
  if (typeof s !== "string") return false;
  if (/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(s)) return false;
  if (/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s)) {
    return false;
  }
  let points = 0;
  for (const _ of s) if (++points > max) return false;
  return byteLength(s) <= 4 * max;
}

// `s` cut to what validText(_, max) accepts: control characters dropped, at most `max` points.
export function fitText(s, max) {
  const clean = String(s ?? "").replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, "")
    .replace(/[\ud800-\udfff]/g, (c, i, all) => (pairAt(all, i) ? c : "\ufffd"));
  return [...clean].slice(0, max).join("");
}

function pairAt(s, i) {
  const c = s.charCodeAt(i);
  if (c <= 0xdbff) return i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
  return i > 0 && (s.charCodeAt(i - 1) & 0xfc00) === 0xd800;
}

// The white space a workspace name must not consist of only.
const SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/;
export const blank = (s) => SPACE.test(s);

// A login is kept as received; its lower-case form must be a channel login.
export function validLogin(login) {
  if (login === "") return true;
  let lower = "";
  for (const ch of login) {
    if (ch >= "A" && ch <= "Z") lower += ch.toLowerCase();
    else if (ch === "\u0130") lower += "i";
    else if (ch === "\u212a") lower += "k";
    else lower += ch;
  }
  return CHANNEL.test(lower);
}

// --- free-form objects ---

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export function scalar(v) {
  if (typeof v === "string") return validText(v, 4000);
  if (typeof v === "boolean") return true;
  if (typeof v === "number") return Number.isFinite(v) && Math.abs(v) <= MAX_MILLIS;
  return false;
}

const object = (allowed) => (v) => isObject(v) && Object.keys(v).length <= MAX_MEMBERS &&
  Object.entries(v).every(([k, x]) => Object.hasOwn(allowed, k) && allowed[k](x));
const fields = (keys, more = {}) => ({ ...Object.fromEntries(keys.map((k) => [k, scalar])),
  ...more });
const array = (max, check) => (v) => Array.isArray(v) && v.length <= max && v.every(check);
const nullable = (check) => (v) => v === null || check(v);
const words = (s) => s.split(/\s+/).filter(Boolean);

const display = object(fields(words(`colour variant shade font size lh weight spacing lines zebra
  times keywords blocked hidden hideMode pause self ping notify nbots shadow eonly scrollback anim
  rbw sub clean cmodes autoShade rev bartop pn split min hfs hpfs lw links stitle bauto peek yt
  lkico gifsafe lbls`)));
export const PRESENTATION_KEYS = words(`boldScale autoCloseUserPopup autoCloseThreadPopup uiScale
  showTimestamps timestampFormat separators alternating fadeHistory lastMessage lastPattern
  lastColor usernameMode boldUsernames colorUsernames colorMentions findAllUsernames
  collapseLines deletedLength hideModerated hideModerationActions hideDeletionActions
  hideReplyContext showReplyButton stripReplyMention showEmptyInput showLength showWait overflow
  pulseSelf scrollMultiplier smoothScroll smoothNew pauseHoverSeconds pauseModifier markers
  hideScrollbar rightClick modifiedRightClick rightClickModifier mentionAt mentionComma
  showSendButton hideSettings hideAccount animateOnlyFocused headerViewers headerTitle
  headerUptime headerGame showJoins showParts loadHistory historyLimit mutedChannels showPronouns
  paneScrollback overlayBackgroundOpacity overlayShadow overlayShadowOpacity overlayShadowColor
  overlayShadowOffsetX overlayShadowOffsetY overlayShadowRadius`);
const presentation = object(fields(PRESENTATION_KEYS));
const picker = object(fields(words(`emojiStyle emojiCategory emojiTone mixed sort animation
  seenOnly ages ageRows names zoom hold holdPlus frozen`), { enabled: array(5, scalar) }));
const geometry = object(fields(["pinned", "open"],
  { box: object(fields(["left", "top", "width", "height"])) }));
const pane = object(fields(words("id target filter reverse pauseHover weight unread"), {
  channels: array(6, scalar),
  rules: array(32, scalar),
  reader: nullable(object(fields(["key", "offset"]))),
}));
const tab = object(fields(["id", "name", "active"], { panes: array(6, pane) }));
const closedPane = object(fields(["kind", "tab"], { pane }));
const closedTab = object(fields(["kind"], { tab }));
const closed = (v) => isObject(v) && Object.keys(v).length <= MAX_MEMBERS &&
  (v.kind === "pane" ? closedPane(v) : v.kind === "tab" ? closedTab(v) : false);
const rule = object(fields(words(`id name enabled field pattern regex caseSensitive action color
  sound notify inbox scope`)));
const similarity = object(fields(words(`enabled threshold windowSeconds maxComparisons
  sameAuthorExempt selfExempt behavior highlightSimilar`)));
const bindings = object(fields(words(`palette compose channel-next channel-prev pane-next
  pane-prev tab-next tab-prev pane-right pane-left tab-right tab-left accounts workspace
  reload-emotes reconnect zoom-in zoom-out pause live history history-global emotes video
  desktop-playback desktop-overlay stats settings inbox commands shortcuts`)));
const extras = object({
  picker: object({ options: picker, floating: geometry }),
  video: object({ options: object(fields(words("channel volume muted docked rememberVolume"))),
    floating: geometry }),
  resources: object(fields(["tab"], { authors: object(fields(["info", "sort"])),
    floating: geometry })),
  stats: object(fields(words("open badgeOrder scope channel excluded"),
    { windows: object(fields(words("users emotes badges links"))) })),
  rail: object(fields(["fraction"], { floating: array(3, scalar) })),
  presentation,
  splits: object(fields(["version", "enabled", "active"],
    { tabs: array(8, tab), closed: array(8, closed) })),
  hotkeys: object(fields(["version"], { bindings })),
  rules: object(fields(["version"], { rules: array(32, rule), similarity,
    preferences: object(fields(["quietStart", "quietEnd", "muted"])) })),
  commands: array(32, object(fields(["trigger", "name", "group", "body"]))),
});
const scopes = object(fields(["global", "channel", "live"]));
const provider = object(fields(words(`version animated scale sevenTVEventAPI images zeroWidth
  stackBits scaleEmotesByLineHeight showUnlistedSevenTV removeSpacesBetweenEmotes tooltipScale`), {
  activity: object(fields(["BTTV", "7TV"])),
  ffzRoleArtwork: object(fields(["moderator", "vip"])),
  badges: object(fields(words("globalAuthority channelAuthority subscription predictions vanity"))),
  cosmetics: object(fields(["FFZ", "Chatterino", "BTTV", "7TV"])),
  providers: object({ "7TV": scopes, BTTV: scopes, FFZ: scopes, Twitch: scopes }),
}));
const links = object(fields(words(`version enabled tooltip thumbnails doubleClick unshorten
  lowercaseDomains emoteTooltip thumbnailSize streamSize searchEnabled engineURL engineName`)));
export const schemas = { display, extras, presentation,
  preferences: object({ display, presentation, picker, provider, links }) };

// --- records ---

const isInt = (v) => Number.isSafeInteger(v);
const isString = (v) => typeof v === "string";
const has = (o, keys) => Object.keys(o).every((k) => keys.includes(k));
const emptyList = (v) => v === undefined || v === null || (Array.isArray(v) && !v.length);

const WORKSPACE_KEYS = ["id", "name", "channels", "target", "focus", "settings", "readers"];
const SETTINGS_KEYS = ["version", "display", "extras"];
const BOOKMARK_KEYS = ["id", "kind", "message", "context", "created", "updated"];
const MESSAGE_KEYS = ["id", "command", "channel", "login", "text", "timestamp", "parent", "root",
  "target", "duration", "deleted"];
const DOCUMENT_KEYS = ["activeWorkspace", "format", "version", "workspaces", "preferences",
  "bookmarks"];

// A record the server would not even decode: an unknown member or a member of another type.
function shapeProblem(d) {
  const bad = "invalid public sync document";
  if (!isObject(d) || !has(d, DOCUMENT_KEYS)) return bad;
  const str = (v) => v === undefined || isString(v);
  const int = (v) => v === undefined || isInt(v);
  const list = (v, each) => v === undefined || v === null || (Array.isArray(v) && v.every(each));
  const free = (v) => v === undefined || v === null || isObject(v);
  const message = (m) => isObject(m) && has(m, MESSAGE_KEYS) &&
    ["id", "command", "channel", "login", "text", "parent", "root", "target", "duration"]
      .every((k) => str(m[k])) && int(m.timestamp) &&
    (m.deleted === undefined || typeof m.deleted === "boolean");
  const workspace = (w) => isObject(w) && has(w, WORKSPACE_KEYS) &&
    ["id", "name", "target", "focus"].every((k) => str(w[k])) && list(w.channels, isString) &&
    (w.readers === undefined || w.readers === null || Array.isArray(w.readers)) &&
    (w.settings === undefined || (isObject(w.settings) && has(w.settings, SETTINGS_KEYS) &&
      int(w.settings.version) && free(w.settings.display) && free(w.settings.extras)));
  const bookmark = (b) => isObject(b) && has(b, BOOKMARK_KEYS) && str(b.id) && str(b.kind) &&
    (b.message === undefined || message(b.message)) && list(b.context, message) &&
    int(b.created) && int(b.updated);
  const ok = str(d.activeWorkspace) && str(d.format) && int(d.version) &&
    list(d.workspaces, workspace) && free(d.preferences) && list(d.bookmarks, bookmark);
  return ok ? "" : bad;
}

const orEmpty = (v, fallback) => (v === undefined ? fallback : v);

function bookmarkMessageOK(m = {}) {
  const s = (k) => orEmpty(m[k], "");
  const ts = orEmpty(m.timestamp, 0);
  return validText(s("id"), 200) && validText(s("parent"), 200) && validText(s("root"), 200) &&
    validText(s("target"), 200) && CHANNEL.test(s("channel")) && validLogin(s("login")) &&
    validText(s("text"), 1000) && ts >= 0 && ts <= MAX_MILLIS && byteLength(s("duration")) <= 8 &&
    BOOKMARK_COMMANDS.includes(s("command"));
}

function workspaceProblem(w, seen) {
  const settings = w.settings || {};
  const channels = w.channels || [];
  const name = orEmpty(w.name, "");
  const free = (v, schema) => v === undefined || v === null || schema(v);
  if (!RECORD_ID.test(orEmpty(w.id, "")) || seen.includes(w.id) || !validText(name, 60) ||
      blank(name) || !channels.length || channels.length > MAX_WORKSPACE_CHANNELS ||
      !emptyList(w.readers) || settings.version !== 1 || !free(settings.display, display) ||
      !free(settings.extras, extras)) {
    return "invalid portable workspace";
  }
  seen.push(w.id);
  if (channels.some((c, i) => !CHANNEL.test(c) || channels.indexOf(c) !== i)) {
    return "invalid workspace channels";
  }
  if (!channels.includes(orEmpty(w.target, ""))) return "invalid workspace target";
  if (!FOCUS.includes(orEmpty(w.focus, ""))) return "invalid workspace focus";
  return "";
}

function bookmarksProblem(bookmarks) {
  if (bookmarks.length > MAX_BOOKMARKS) return "bookmark limit";
  const seen = new Set();
  for (const b of bookmarks) {
    const created = orEmpty(b.created, 0);
    const updated = orEmpty(b.updated, 0);
    const context = b.context || [];
    if (!RECORD_ID.test(orEmpty(b.id, "")) || seen.has(b.id) ||
        !["message", "conversation"].includes(b.kind) || !bookmarkMessageOK(b.message) ||
        context.length > MAX_CONTEXT || created < 0 || updated < created ||
        updated > MAX_MILLIS) {
      return "invalid public bookmark";
    }
    seen.add(b.id);
    if (context.some((m) => !bookmarkMessageOK(m) || m.channel !== (b.message || {}).channel)) {
      return "invalid public bookmark context";
    }
  }
  return "";
}

// The structural scan of the text as sent: tokens, string lengths, nesting and collection sizes.
function boundsProblem(value) {
  let tokens = 0;
  const walk = (v, depth) => {
    tokens++;
    if (typeof v === "string") return byteLength(v) > MAX_STRING_BYTES;
    if (v === null || typeof v !== "object") return false;
    if (depth + 1 > MAX_DEPTH) return "sync structure exceeds depth limit";
    const entries = Array.isArray(v) ? v.map((x) => [null, x]) : Object.entries(v);
    if (entries.length > (Array.isArray(v) ? MAX_ELEMENTS : MAX_MEMBERS)) {
      return "sync collection exceeds limit";
    }
    for (const [k, x] of entries) {
      if (k !== null) {
        tokens++;
        if (byteLength(k) > MAX_STRING_BYTES) return "sync string exceeds limit";
      }
      const p = walk(x, depth + 1);
      if (p === true) return "sync string exceeds limit";
      if (p) return p;
    }
    tokens++;
    return false;
  };
  const p = walk(value, 0);
  if (p === true) return "sync string exceeds limit";
  if (p) return p;
  return tokens > MAX_TOKENS ? "sync structure exceeds token limit" : "";
}

// The first rule `doc` breaks, in the server's words, or "" when the server would store it.
export function documentProblem(doc) {
  const textLength = byteLength(JSON.stringify(doc));
  if (textLength > MAX_DOCUMENT_BYTES) return "sync document exceeds two MiB";
  const bounds = boundsProblem(doc);
  if (bounds) return bounds;
  const shape = shapeProblem(doc);
  if (shape) return shape;
  const workspaces = doc.workspaces || [];
  const someRecord = workspaces.length > 0 || (doc.preferences !== undefined &&
    doc.preferences !== null) || Array.isArray(doc.bookmarks);
  if (doc.format !== FORMAT || doc.version !== 1 || workspaces.length > MAX_WORKSPACES ||
      !someRecord) {
    return "select supported sync records";
  }
  const seen = [];
  for (const w of workspaces) {
    const p = workspaceProblem(w, seen);
    if (p) return p;
  }
  if (doc.activeWorkspace && !seen.includes(doc.activeWorkspace)) {
    return "active workspace is not selected";
  }
  const prefs = doc.preferences;
  if (prefs !== undefined && prefs !== null &&
      !(isObject(prefs) && Object.keys(prefs).length === 5 && schemas.preferences(prefs))) {
    return "invalid portable preferences";
  }
  if (Array.isArray(doc.bookmarks)) return bookmarksProblem(doc.bookmarks);
  return "";
}
