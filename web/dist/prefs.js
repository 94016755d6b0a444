// The preferences the page offers, each at its place in the document's preference groups.
// Values written by other clients are read leniently (a wrong type falls back to the default,
// numbers are kept in range); keys this page does not know are left as they are. No DOM.

export const PREFERENCES = {
  showTimestamps: { path: ["presentation", "showTimestamps"], type: "boolean", value: true,
    label: "Show timestamps" },
  timestampFormat: { path: ["presentation", "timestampFormat"], type: "choice",
    choices: { "24h": "24-hour", "12h": "12-hour" }, value: "24h", label: "Time format" },
  fontSize: { path: ["display", "size"], type: "number", min: 10, max: 24, value: 14,
    label: "Font size (px)" },
  alternating: { path: ["presentation", "alternating"], type: "boolean", value: false,
    label: "Alternate line backgrounds" },
  colorUsernames: { path: ["presentation", "colorUsernames"], type: "boolean", value: true,
    label: "Coloured names" },
  loadHistory: { path: ["presentation", "loadHistory"], type: "boolean", value: true,
    label: "Load recent history" },
  historyLimit: { path: ["presentation", "historyLimit"], type: "number", min: 1, max: 800,
    value: 200, label: "History lines per channel" },
  paneScrollback: { path: ["presentation", "paneScrollback"], type: "number", min: 50, max: 2000,
    value: 500, label: "Lines kept per pane" },
  animatedEmotes: { path: ["provider", "animated"], type: "boolean", value: true,
    label: "Animated emotes" },
  zeroWidthEmotes: { path: ["provider", "zeroWidth"], type: "boolean", value: true,
    label: "Lay zero-width emotes over the one before" },
  ffzModerator: { path: ["provider", "ffzRoleArtwork", "moderator"], type: "boolean",
    value: true, label: "FFZ moderator badge artwork" },
  ffzVIP: { path: ["provider", "ffzRoleArtwork", "vip"], type: "boolean", value: true,
    label: "FFZ VIP badge artwork" },
  headerTitle: { path: ["presentation", "headerTitle"], type: "boolean", value: true,
    label: "Stream title above the chat" },
  headerGame: { path: ["presentation", "headerGame"], type: "boolean", value: true,
    label: "Category above the chat" },
  headerUptime: { path: ["presentation", "headerUptime"], type: "boolean", value: true,
    label: "Uptime above the chat" },
  headerViewers: { path: ["presentation", "headerViewers"], type: "boolean", value: true,
    label: "Viewers above the chat" },
  cosmeticsFFZ: { path: ["provider", "cosmetics", "FFZ"], type: "boolean", value: true,
    label: "FFZ cosmetic badges" },
  cosmeticsChatterino: { path: ["provider", "cosmetics", "Chatterino"], type: "boolean",
    value: true, label: "Chatterino cosmetic badges" },
};

const GROUPS = ["display", "presentation", "picker", "provider", "links"];
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The five groups the document requires, each an object, keeping what is there.
export function preferenceGroups(preferences) {
  const out = {};
  for (const g of GROUPS) out[g] = isObject(preferences?.[g]) ? preferences[g] : {};
  return out;
}

function at(obj, path) {
  return path.reduce((o, k) => (isObject(o) ? o[k] : undefined), obj);
}

function coerce(def, v) {
  switch (def.type) {
    case "boolean":
      return typeof v === "boolean" ? v : def.value;
    case "choice":
      return Object.hasOwn(def.choices, v) ? v : def.value;
    default:
      return typeof v === "number" && Number.isFinite(v) ?
        Math.min(def.max, Math.max(def.min, Math.round(v))) : def.value;
  }
}

// Every preference of PREFERENCES by name, in effect.
export function readPreferences(preferences) {
  const out = {};
  for (const [name, def] of Object.entries(PREFERENCES)) {
    out[name] = coerce(def, at(preferences, def.path));
  }
  return out;
}

// The preference groups with `name` set to `value` (brought into range first).
export function writePreference(preferences, name, value) {
  const def = PREFERENCES[name];
  if (!def) return preferenceGroups(preferences);
  const root = preferenceGroups(preferences);
  const set = (obj, [key, ...rest]) => {
    const copy = { ...(isObject(obj) ? obj : {}) };
    copy[key] = rest.length ? set(copy[key], rest) : coerce(def, value);
    return copy;
  };
  return set(root, def.path);
}
