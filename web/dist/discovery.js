// Followed channels and the account's emotes. The followed list (all follows or only the live
// ones) opens a channel in the chat view; the emote picker puts an emote's name into the
// message box. Pages come one at a time with Twitch's cursor.
import { readSession } from "./api.js";

const el = (tag, props = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
};

// The line shown for one followed channel.
export function followedLine(item) {
  const parts = [item.name || item.login];
  if (item.category) parts.push(item.category);
  if (item.viewers) parts.push(`${item.viewers} watching`);
  return parts.join(" · ");
}

async function page(url) {
  const res = await fetch(url, { cache: "no-store" });
  if (!res.ok) throw new Error((await res.text()).trim());
  return res.json();
}

function followedDialog() {
  const list = el("ul", { className: "followed-list" });
  const note = el("p", { role: "status" });
  const kind = el("select", { ariaLabel: "Which channels" }, el("option", { value: "live" }, "Live now"),
    el("option", { value: "followed" }, "All followed"));
  let after = "";
  const more = el("button", { type: "button", hidden: true, onclick: () => load(false) }, "More");
  const load = async (fresh) => {
    if (fresh) {
      after = "";
      list.replaceChildren();
    }
    const q = new URLSearchParams({ kind: kind.value });
    if (after) q.set("after", after);
    try {
      const body = await page(`/api/auth/discovery?${q}`);
      after = body.after || "";
      more.hidden = !after;
      note.textContent = `${body.total} in all`;
      list.append(...body.items.map((item) => el("li", {}, el("button", { type: "button", className: "link",
        onclick: () => document.dispatchEvent(new CustomEvent("murlow:open-channel", { detail: item.login })) },
      followedLine(item)))));
    } catch (e) {
      note.textContent = e.message;
    }
  };
  kind.addEventListener("change", () => load(true));
  const dialog = el("dialog", { id: "followed-dialog", ariaLabel: "Followed channels" }, el("h2", {}, "Followed channels"),
    kind, list, more, note, el("form", { method: "dialog" }, el("button", { type: "submit" }, "Close")));
  return { dialog, open: () => { dialog.showModal(); load(true); } };
}

function emotePicker() {
  const grid = el("div", { className: "emote-grid" });
  const note = el("p", { role: "status" });
  const dialog = el("dialog", { id: "emote-picker", ariaLabel: "Your emotes" }, el("h2", {}, "Your emotes"), grid, note,
    el("form", { method: "dialog" }, el("button", { type: "submit" }, "Close")));
  let loaded = false;
  const open = async () => {
    dialog.showModal();
    if (loaded) return;
    try {
      const body = await page("/api/auth/emotes");
      loaded = true;
      grid.replaceChildren(...body.emotes.map((e) => el("button", { type: "button", title: e.code, onclick: () => {
        const box = document.getElementById("message");
        if (box) {
          box.value = `${box.value}${box.value && !box.value.endsWith(" ") ? " " : ""}${e.code} `;
          box.focus();
        }
        dialog.close();
      } }, el("img", { src: e.url, alt: e.code, loading: "lazy", width: 28, height: 28 }))));
    } catch (e) {
      note.textContent = e.message;
    }
  };
  return { dialog, open };
}

async function start() {
  const session = await readSession();
  if (session?.authenticated !== true) return;
  if (session.followsEnabled === true) {
    const f = followedDialog();
    document.body.append(f.dialog);
    (document.querySelector(".account") || document.body).prepend(
      el("button", { id: "open-followed", type: "button", ariaHasPopup: "dialog", onclick: f.open }, "Followed"));
  }
  if (session.emotesEnabled === true) {
    const p = emotePicker();
    document.body.append(p.dialog);
    const composer = document.getElementById("composer");
    if (composer) composer.append(el("button", { id: "open-emotes", type: "button", ariaHasPopup: "dialog", onclick: p.open }, "Emotes"));
  }
}

if (typeof document !== "undefined") {
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
}
