// The page's dialogs: bookmarks to read and delete, settings applied as they change, and the
// account's uploaded images. Each gets what it shows and callbacks for what the user does.
import { formatTime } from "./chat.js";
import { element } from "./line.js";
import { PREFERENCES } from "./prefs.js";
import { refusalText } from "./sync.js";
import { formatBytes, uploadAddress } from "./uploads.js";

function when(ms) {
  if (!ms) return "";
  const d = new Date(ms);
  return `${d.toLocaleDateString()} ${formatTime(ms)}`;
}

function bookmarkLine(m, className) {
  const li = element("li", className);
  li.append(element("time", "time", formatTime(m.timestamp)));
  if (m.login) li.append(element("span", "name", m.login), element("span", "separator", ":"));
  li.append(element("span", "text", m.text));
  return li;
}

export function showBookmarks(list, bookmarks, { onDelete }) {
  if (!bookmarks.length) {
    list.replaceChildren(element("li", "note", "No bookmarks yet."));
    return;
  }
  list.replaceChildren(...[...bookmarks].reverse().map((b) => {
    const item = element("li", "bookmark");
    item.dataset.id = b.id;
    const head = element("div", "bookmark-head");
    head.append(element("span", "channel", `#${b.message.channel}`),
      element("span", "when", when(b.created)));
    const remove = element("button", "", "Delete");
    remove.type = "button";
    remove.setAttribute("aria-label", `Delete bookmark of ${b.message.login || "line"} in ` +
      `#${b.message.channel}`);
    remove.addEventListener("click", () => onDelete(b.id));
    head.append(remove);
    const lines = element("ol", "bookmark-lines");
    for (const m of b.context || []) lines.append(bookmarkLine(m, "context"));
    lines.append(bookmarkLine(b.message, "marked"));
    item.append(head, lines);
    return item;
  }));
}

export function showSettings(form, values, { onChange }) {
  form.replaceChildren(...Object.entries(PREFERENCES).map(([name, def]) => {
    const label = element("label", `setting ${def.type}`);
    let input;
    if (def.type === "boolean") {
      input = element("input", "");
      input.type = "checkbox";
      input.checked = values[name];
      input.addEventListener("change", () => onChange(name, input.checked));
      label.append(input, document.createTextNode(` ${def.label}`));
      return label;
    }
    if (def.type === "choice") {
      input = element("select", "");
      for (const [value, text] of Object.entries(def.choices)) {
        const o = element("option", "", text);
        o.value = value;
        input.append(o);
      }
      input.value = values[name];
    } else {
      input = element("input", "");
      input.type = "number";
      Object.assign(input, { min: def.min, max: def.max, value: values[name] });
    }
    input.name = name;
    input.addEventListener("change", () =>
      onChange(name, def.type === "number" ? Number(input.value) : input.value));
    label.append(document.createTextNode(`${def.label} `), input);
    return label;
  }));
}

// Lists the account's images with their addresses; Delete removes one at once.
export async function showUploads(list, note, account) {
  note.textContent = "Loading…";
  list.replaceChildren();
  const headers = { "X-Account-ID": account.userID };
  let res;
  try {
    res = await fetch("/api/uploads", { headers, cache: "no-store" });
  } catch {
    note.textContent = "The server cannot be reached.";
    return;
  }
  if (!res.ok) {
    note.textContent = await refusalText(res);
    return;
  }
  const items = (await res.json()).items || [];
  note.textContent = items.length ? "" : "No uploaded images.";
  list.replaceChildren(...items.map((item) => {
    const address = uploadAddress(location.origin, item.url);
    const li = element("li", "upload");
    li.dataset.id = item.id;
    const img = element("img", "thumb");
    img.src = item.url;
    img.alt = "uploaded image";
    const link = element("a", "address", address);
    link.href = address;
    link.target = "_blank";
    link.rel = "noopener";
    const facts = element("span", "facts", `${formatBytes(item.bytes)}, until ` +
      when(item.expires));
    const remove = element("button", "", "Delete");
    remove.type = "button";
    remove.addEventListener("click", async () => {
      remove.disabled = true;
      const answer = await fetch(`/api/uploads/${item.id}`, { method: "DELETE",
        headers: { ...headers, "X-CSRF-Token": account.csrf } }).catch(() => null);
      if (answer && answer.status === 204) li.remove();
      else note.textContent = answer ? await refusalText(answer) : "The server cannot be reached.";
      remove.disabled = false;
    });
    li.append(img, link, facts, remove);
    return li;
  }));
}
