// Loopback stand-ins for scripts that drive the chat page in headless Chromium (the render
// benchmark, the README's screenshot): a Twitch chat upstream speaking just enough WebSocket
// for text frames, an empty recent-message service, the built server pointed at both, and a
// browser page driven over the DevTools protocol. Node 20 with --experimental-websocket.
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const SOURCE_DIR = join(dirname(fileURLToPath(import.meta.url)), "../..");

function frame(text) {
  const body = Buffer.from(text);
  const n = body.length;
  const head = n < 126 ? Buffer.from([0x81, n]) : n < 65536 ?
    Buffer.from([0x81, 126, n >> 8, n & 255]) :
    Buffer.from([0x81, 127, 0, 0, 0, 0, n >>> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255]);
  return Buffer.concat([head, body]);
}

// The texts of the client's masked frames in `buf` (whole frames only).
function readFrames(buf) {
  const out = [];
  let at = 0;
  while (at + 2 <= buf.length) {
    let n = buf[at + 1] & 127;
    let p = at + 2;
    if (n === 126) [n, p] = [buf.readUInt16BE(p), p + 2];
    else if (n === 127) [n, p] = [Number(buf.readBigUInt64BE(p)), p + 8];
    const mask = buf.subarray(p, p + 4);
    const data = buf.subarray(p + 4, p + 4 + n);
    if (data.length < n) break;
    out.push(Buffer.from(data.map((b, i) => b ^ mask[i % 4])).toString());
    at = p + 4 + n;
  }
  return out;
}

// A PRIVMSG as Twitch sends it (without CR LF).
export function privmsg(channel, { id, login, name = login, color = "", text, ts, userID = 1 }) {
  return `@badge-info=;badges=;color=${color};display-name=${name};emotes=;id=${id};room-id=1;` +
    `tmi-sent-ts=${ts};user-id=${userID} :${login}!${login}@${login}.tmi.twitch.tv PRIVMSG ` +
    `#${channel} :${text}`;
}

// Twitch chat and the recent-message service on one loopback port. `history(channel)` gives
// the lines replayed per channel. send(lines) writes them to every joined connection.
export async function startUpstream({ history = () => [] } = {}) {
  const sockets = new Set();
  const server = createServer((req, res) => {
    const channel = new URL(req.url, "http://x").pathname.split("/").pop();
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ messages: history(channel), error: null, error_code: null }));
  });
  server.on("upgrade", (req, socket) => {
    const accept = createHash("sha1")
      .update(req.headers["sec-websocket-key"] + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")
      .digest("base64");
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" +
      `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    socket.on("data", (buf) => {
      for (const text of readFrames(buf)) {
        if (text.startsWith("NICK ")) socket.write(frame(":tmi.twitch.tv 001 justinfan :Welcome\r\n"));
        if (text.startsWith("JOIN ")) sockets.add(socket);
      }
    });
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => sockets.delete(socket));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const address = `127.0.0.1:${server.address().port}`;
  return {
    ircURL: `ws://${address}/`,
    recentURL: `http://${address}/api/v2/recent-messages/`,
    joined: () => sockets.size,
    send(lines) {
      const text = lines.map((l) => `${l}\r\n`).join("");
      for (const s of sockets) s.write(frame(text));
    },
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// Resolves with the first match of `marker` in the child's output.
function output(child, marker) {
  return new Promise((resolve, reject) => {
    let seen = "";
    child.stderr.on("data", (chunk) => {
      seen += chunk;
      const m = seen.match(marker);
      if (m) resolve(m);
    });
    child.on("exit", (code) => reject(new Error(`exited with ${code}: ${seen.slice(-500)}`)));
  });
}

// The built server against `upstream`; {address, stop}.
export async function startServer(binary, upstream, env = {}) {
  const work = mkdtempSync(join(tmpdir(), "murlow-scene-"));
  const child = spawn(binary, [], {
    env: { MURLOW_ADDR: "127.0.0.1:0", MURLOW_ASSETS: join(SOURCE_DIR, "web/dist"),
      MURLOW_ENV_FILE: join(work, "none.env"), MURLOW_TWITCH_IRC_URL: upstream.ircURL,
      MURLOW_RECENT_MESSAGES_URL: upstream.recentURL, ...env },
    stdio: ["ignore", "ignore", "pipe"],
  });
  const [, address] = await output(child, /listening" address=(\S+)/);
  return { address, stop: () => {
    child.kill("SIGTERM");
    rmSync(work, { recursive: true, force: true });
  } };
}

// One tab of a fresh headless Chromium that can reach loopback only.
export async function startBrowser({ width = 1920, height = 1080 } = {}) {
  const work = mkdtempSync(join(tmpdir(), "murlow-chromium-"));
  const child = spawn("/usr/bin/chromium", ["--headless", "--no-sandbox", "--disable-gpu",
    "--remote-debugging-port=0", "--no-first-run", "--disable-extensions", "--hide-scrollbars",
    "--proxy-server=http://127.0.0.1:9", `--user-data-dir=${join(work, "profile")}`,
    `--window-size=${width},${height}`, "about:blank"], { stdio: ["ignore", "ignore", "pipe"] });
  const [, devtools] = await output(child, /DevTools listening on (\S+)/);
  const http = devtools.slice(0, devtools.indexOf("/devtools/")).replace("ws:", "http:");
  const target = (await (await fetch(`${http}/json/list`)).json()).find((t) => t.type === "page");
  const page = new Page(target.webSocketDebuggerUrl);
  await page.opened;
  page.browserPID = child.pid;
  page.stop = () => {
    page.ws.close();
    // The profile is written until the browser has gone.
    child.once("exit", () => rmSync(work, { recursive: true, force: true }));
    child.kill("SIGTERM");
  };
  return page;
}

class Page {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.id = 0;
    this.waiting = new Map();
    this.ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.id && this.waiting.has(m.id)) this.waiting.get(m.id)(m);
    };
    this.opened = new Promise((r) => (this.ws.onopen = r));
  }

  async call(method, params = {}) {
    const id = ++this.id;
    this.ws.send(JSON.stringify({ id, method, params }));
    const m = await new Promise((resolve) => this.waiting.set(id, resolve));
    this.waiting.delete(id);
    if (m.error) throw new Error(`${method}: ${m.error.message}`);
    return m.result;
  }

  // The value of `expression`, awaited when it is a promise.
  async eval(expression) {
    const r = await this.call("Runtime.evaluate",
      { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(JSON.stringify(r.exceptionDetails));
    return r.result.value;
  }

  // Until `condition` holds in the page (checked every 50 ms).
  until(condition) {
    return this.eval(`new Promise((resolve) => { const t = setInterval(() => {
      if (${condition}) { clearInterval(t); resolve(true); } }, 50); })`);
  }
}
