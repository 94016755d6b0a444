// Workspaces, preferences and bookmarks as one value: the device-sync document itself, so the
// page holds exactly what it stores. Every edit returns a new document, or {error} in words the
// page shows; members written by other clients are kept as they are. No DOM.
import { parseChannels } from "./chat.js";
import { blank, FORMAT, MAX_WORKSPACE_CHANNELS, MAX_WORKSPACES, validText }
  from "./sync_rules.js";

export const NAME_LENGTH = 60;

// 16 random bytes as hex: ids of workspaces, bookmarks, requests and uploads.
export function randomHex(bytes = 16) {
  const b = crypto.getRandomValues(new Uint8Array(bytes));
  return [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
}

export function emptyDocument(preferences) {
  return { format: FORMAT, version: 1, workspaces: [], preferences, bookmarks: [] };
}

// A workspace as the server keeps it, with what another client left in its settings.
export function workspace({ id, name, channels, target, focus = "log", settings }) {
  return {
    id, name, channels, target: channels.includes(target) ? target : channels[0], focus,
    settings: { version: 1, ...(settings || {}) }, readers: [],
  };
}

function nameProblem(name) {
  if (blank(name)) return "Name the workspace.";
  if (!validText(name, NAME_LENGTH)) return `Use at most ${NAME_LENGTH} characters for a name.`;
  return "";
}

// A typed channel list: "#" and empty pieces allowed, then the server's own list rules.
export function channelList(raw, limit) {
  const pieces = String(raw).split(",").map((p) => p.trim().replace(/^#/, "")).filter(Boolean);
  if (!pieces.length) return { error: "Name at least one channel." };
  return parseChannels(pieces.join(","), Math.min(limit, MAX_WORKSPACE_CHANNELS));
}

const find = (doc, id) => (doc.workspaces || []).find((w) => w.id === id);

function replace(doc, id, change) {
  return { ...doc, workspaces: doc.workspaces.map((w) => (w.id === id ? change(w) : w)) };
}

export function activeWorkspace(doc) {
  return find(doc, doc.activeWorkspace) || (doc.workspaces || [])[0] || null;
}

export function addWorkspace(doc, { name, channels: raw, limit, id = randomHex() }) {
  if ((doc.workspaces || []).length >= MAX_WORKSPACES) {
    return { error: `You can keep at most ${MAX_WORKSPACES} workspaces.` };
  }
  const problem = nameProblem(name);
  if (problem) return { error: problem };
  const list = channelList(raw, limit);
  if (list.error) return list;
  const ws = workspace({ id, name: name.trim(), channels: list.channels });
  return { doc: { ...doc, workspaces: [...(doc.workspaces || []), ws], activeWorkspace: id } };
}

export function removeWorkspace(doc, id) {
  const workspaces = (doc.workspaces || []).filter((w) => w.id !== id);
  const next = { ...doc, workspaces };
  if (doc.activeWorkspace === id || !find(next, doc.activeWorkspace)) {
    const at = Math.max(0, (doc.workspaces || []).findIndex((w) => w.id === id) - 1);
    next.activeWorkspace = workspaces[at]?.id || "";
  }
  if (!next.activeWorkspace) delete next.activeWorkspace;
  return { doc: next };
}

export function renameWorkspace(doc, id, name) {
  if (!find(doc, id)) return { error: "That workspace is gone." };
  const problem = nameProblem(name);
  if (problem) return { error: problem };
  return { doc: replace(doc, id, (w) => ({ ...w, name: name.trim() })) };
}

export function selectWorkspace(doc, id) {
  if (!find(doc, id)) return { error: "That workspace is gone." };
  return { doc: { ...doc, activeWorkspace: id } };
}

// Moves a workspace `by` places along the list, stopping at either end.
export function moveWorkspace(doc, id, by) {
  return { doc: { ...doc, workspaces: moved(doc.workspaces || [], (w) => w.id === id, by) } };
}

function moved(list, match, by) {
  const from = list.findIndex(match);
  if (from < 0) return list;
  const to = Math.max(0, Math.min(list.length - 1, from + by));
  const next = [...list];
  next.splice(to, 0, ...next.splice(from, 1));
  return next;
}

// The whole channel list at once, as typed: adds, removes and reorders.
export function setChannels(doc, id, raw, limit) {
  if (!find(doc, id)) return { error: "That workspace is gone." };
  const list = channelList(raw, limit);
  if (list.error) return list;
  return { doc: replace(doc, id, (w) => workspace({ ...w, channels: list.channels })) };
}

export function addChannel(doc, id, raw, limit) {
  const ws = find(doc, id);
  if (!ws) return { error: "That workspace is gone." };
  const list = channelList(raw, MAX_WORKSPACE_CHANNELS);
  if (list.error) return list;
  const added = list.channels.filter((c) => !ws.channels.includes(c));
  if (!added.length) return { error: "That channel is already in this workspace." };
  return setChannels(doc, id, [...ws.channels, ...added].join(","), limit);
}

export function removeChannel(doc, id, channel) {
  const ws = find(doc, id);
  if (!ws) return { error: "That workspace is gone." };
  if (ws.channels.length === 1) {
    return { error: "A workspace keeps at least one channel; remove the workspace instead." };
  }
  const channels = ws.channels.filter((c) => c !== channel);
  return { doc: replace(doc, id, (w) => workspace({ ...w, channels })) };
}

export function moveChannel(doc, id, channel, by) {
  if (!find(doc, id)) return { error: "That workspace is gone." };
  return { doc: replace(doc, id, (w) => ({ ...w, channels: moved(w.channels, (c) => c === channel,
    by) })) };
}

// The first `panes` channels are shown side by side; showing another puts it in the last of
// those places, so the rest keep theirs.
export function visibleChannels(ws, panes) {
  return ws ? ws.channels.slice(0, panes) : [];
}

export function showChannel(doc, id, channel, panes) {
  const ws = find(doc, id);
  if (!ws) return { error: "That workspace is gone." };
  const from = ws.channels.indexOf(channel);
  if (from < 0 || from < panes) return { doc };
  return moveChannel(doc, id, channel, panes - 1 - from);
}

export function setTarget(doc, id, channel) {
  const ws = find(doc, id);
  if (!ws || !ws.channels.includes(channel)) return { error: "That channel is not here." };
  return { doc: replace(doc, id, (w) => ({ ...w, target: channel })) };
}
