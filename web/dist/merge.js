// Joins this page's unsaved document with one another device saved meanwhile, both grown from
// the same `base` (the last one this page read). What only one side changed is taken from that
// side; when both changed the same thing this page's change wins, so nothing the user just did
// is lost and nothing the other device did is dropped unless this page changed it too. A
// workspace or bookmark removed on one side stays removed unless the other side changed it.
// No DOM.
import { MAX_BOOKMARKS, MAX_WORKSPACES } from "./sync_rules.js";

// Alike whatever the order of members; a member that is null counts as absent.
export function same(a, b) {
  return stable(a) === stable(b);
}

function stable(v) {
  if (Array.isArray(v)) return `[${v.map(stable).join(",")}]`;
  if (v && typeof v === "object") {
    return `{${Object.keys(v).filter((k) => v[k] !== undefined && v[k] !== null).sort()
      .map((k) => `${JSON.stringify(k)}:${stable(v[k])}`).join(",")}}`;
  }
  return JSON.stringify(v ?? null);
}
const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// A value three ways: scalars and lists as a whole, objects member by member.
function mergeValue(base, mine, theirs) {
  if (same(mine, theirs)) return mine;
  if (same(base, mine)) return theirs;
  if (same(base, theirs)) return mine;
  if (isObject(mine) && isObject(theirs)) {
    const out = {};
    const b = isObject(base) ? base : {};
    for (const k of new Set([...Object.keys(theirs), ...Object.keys(mine)])) {
      const v = mergeValue(b[k], mine[k], theirs[k]);
      if (v !== undefined) out[k] = v;
    }
    return out;
  }
  return mine;
}

// The channel lists of one workspace: the other device's order, this page's additions at the
// end, and removals from either side.
function mergeChannels(base, mine, theirs) {
  if (same(base, mine)) return theirs;
  if (same(base, theirs)) return mine;
  const removed = (side) => base.filter((c) => !side.includes(c));
  const gone = new Set([...removed(mine), ...removed(theirs)]);
  const out = theirs.filter((c) => !gone.has(c));
  for (const c of mine) if (!gone.has(c) && !out.includes(c)) out.push(c);
  return out.length ? out : mine;
}

function mergeWorkspace(base, mine, theirs) {
  const out = mergeValue(base, mine, theirs);
  out.channels = mergeChannels(base.channels, mine.channels, theirs.channels);
  if (!out.channels.includes(out.target)) out.target = out.channels[0];
  return out;
}

// Records with ids, in the other device's order followed by this page's new ones.
function mergeRecords(base, mine, theirs, joinOne) {
  const byID = (list) => new Map((list || []).map((r) => [r.id, r]));
  const [b, m, t] = [byID(base), byID(mine), byID(theirs)];
  const out = [];
  const keep = (id) => {
    const [x, y, z] = [b.get(id), m.get(id), t.get(id)];
    if (y && z) return x ? joinOne(x, y, z) : y;
    if (!x) return y || z;
    // Removed on one side: gone, unless the side that kept it changed it.
    const kept = y || z;
    return same(kept, x) ? null : kept;
  };
  for (const id of [...t.keys(), ...[...m.keys()].filter((k) => !t.has(k))]) {
    const r = keep(id);
    if (r) out.push(r);
  }
  return out;
}

export function mergeDocuments(base, mine, theirs) {
  if (!theirs) return mine;
  const b = base || {};
  const doc = { ...theirs, ...mine };
  doc.workspaces = mergeRecords(b.workspaces, mine.workspaces, theirs.workspaces, mergeWorkspace)
    .slice(0, MAX_WORKSPACES);
  doc.bookmarks = mergeRecords(b.bookmarks, mine.bookmarks, theirs.bookmarks,
    (x, y, z) => (y.updated >= z.updated ? y : z));
  // Beyond the limit, the oldest bookmarks go first.
  if (doc.bookmarks.length > MAX_BOOKMARKS) {
    const newest = [...doc.bookmarks].sort((p, q) => q.updated - p.updated)
      .slice(0, MAX_BOOKMARKS);
    doc.bookmarks = doc.bookmarks.filter((r) => newest.includes(r));
  }
  doc.preferences = mergeValue(b.preferences, mine.preferences, theirs.preferences);
  const active = mine.activeWorkspace || theirs.activeWorkspace;
  if (doc.workspaces.some((w) => w.id === active)) doc.activeWorkspace = active;
  else if (doc.workspaces.length) doc.activeWorkspace = doc.workspaces[0].id;
  else delete doc.activeWorkspace;
  return doc;
}
