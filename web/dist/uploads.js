// Images pasted or dropped into the message box, stored as the account's uploads: which files
// qualify, and the upload itself with its progress. The server checks everything again; these
// checks only spare the user a pointless wait.
import { randomHex } from "./workspaces.js";

export const IMAGE_TYPES = ["image/png", "image/jpeg"];

// The images among pasted or dropped items.
export function imageFiles(files) {
  return [...(files || [])].filter((f) => f && f.type && f.type.startsWith("image/"));
}

// Why `file` cannot be uploaded under `config` ({maxBytes}), or "".
export function uploadProblem(file, config) {
  if (!IMAGE_TYPES.includes(file.type)) return "Only PNG and JPEG images can be uploaded.";
  if (!file.size) return "That image is empty.";
  if (config.maxBytes && file.size > config.maxBytes) {
    return `Images can be at most ${formatBytes(config.maxBytes)}.`;
  }
  return "";
}

export function formatBytes(n) {
  if (n >= 1048576) return `${+(n / 1048576).toFixed(1)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} bytes`;
}

// The address to put in a message for an upload's `url` on this page's `origin`.
export function uploadAddress(origin, url) {
  return /^\/uploads\/[a-f0-9]{32}$/.test(url) ? origin + url : "";
}

// POSTs `file` as a new upload. onProgress gets the fraction sent. Resolves with
// {item} or {problem} (the server's own words).
export function upload(file, { userID, csrf, onProgress = () => {} }) {
  const id = randomHex();
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", `/api/uploads/${id}`);
    xhr.setRequestHeader("Content-Type", file.type);
    xhr.setRequestHeader("X-Account-ID", userID);
    xhr.setRequestHeader("X-CSRF-Token", csrf);
    xhr.upload.onprogress = (ev) => {
      if (ev.lengthComputable) onProgress(ev.loaded / ev.total);
    };
    xhr.onload = () => {
      if (xhr.status === 201) {
        try {
          resolve({ item: JSON.parse(xhr.responseText).item });
        } catch {
          resolve({ problem: "The server's answer was not understood." });
        }
        return;
      }
      const text = String(xhr.responseText || "").trim().slice(0, 300);
      resolve({ problem: text || `The server answered ${xhr.status}.` });
    };
    xhr.onerror = () => resolve({ problem: "The upload was interrupted." });
    xhr.send(file);
  });
}
