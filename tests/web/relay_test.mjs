// The IRC panel's own rules: request IDs the server accepts, and the words shown for each
// delivery state.
import assert from "node:assert/strict";
import { test } from "node:test";

import { client } from "./client.mjs";

const { requestID, deliveryWord } = await client("relay.js");

test("request IDs are fresh and match the server's pattern", () => {
  const ids = new Set(Array.from({ length: 50 }, requestID));
  assert.equal(ids.size, 50);
  for (const id of ids) assert.match(id, /^[a-zA-Z0-9_-]{1,64}$/);
});

test("delivery states read as sent, observed and uncertain", () => {
  assert.deepEqual(["submitted", "observed", "uncertain", "pending"].map(deliveryWord),
    ["sent", "observed", "uncertain", "sending"]);
});
