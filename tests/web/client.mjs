// The client's modules for node: they are plain browser modules with no package.json beside
// them, so they are copied once into a folder that says so and imported from there.
import { cpSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const dist = fileURLToPath(new URL("../../web/dist/", import.meta.url));
const dir = mkdtempSync(join(tmpdir(), "murlow-client-"));
cpSync(dist, dir, { recursive: true, filter: (p) => !/\.(html|css|svg|png)$/.test(p) });
writeFileSync(join(dir, "package.json"), '{"type":"module"}');

export function client(name) {
  return import(pathToFileURL(join(dir, name)).href);
}
