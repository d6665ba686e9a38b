// Runs the example's client module, halvetra-client.js, in a headless Chromium
// page of the origin that serves it, and answers commands read one JSON object
// per line from standard input, each with one JSON line:
//   {"do": "start", "name": N, "url": U, "options": {...}}
//        a client named N, its events recorded from the start: {"ok": true}
//   {"do": "until", "name": N, "type": T, "count": C, "since": S}
//        waits until N has emitted C events (1 if not given) of type T after
//        its first S (0 if not given): {"ok": true, "events": [[type, detail], ...]},
//        N's events after its first S
//   {"do": "send", "name": N, "message": M}
//   {"do": "sendTo", "name": N, "id": ID, "message": M}
//        {"ok": true, "sent": what the call returned}
//   {"do": "state", "name": N}
//        {"ok": true, "id": ..., "peers": [...], "connected": ..., "events": how many so far}
//   {"do": "close", "name": N}    {"ok": true}
// A command that fails, the module's own refusals included, answers
// {"ok": false, "error": ...}. The first line is {"ok": true} once the module
// has loaded, or {"skip": reason} when Chromium cannot start here.
//
// usage: node client_module.mjs ORIGIN    (the example's folder served at ORIGIN)
import { createInterface } from "node:readline";
import { firstLine, launchOrSkip, loadOrEnd, report } from "./chromium.mjs";

const origin = process.argv[2];
const timeout = 30_000;

const browser = await launchOrSkip([], timeout);
const page = await (await browser.newContext()).newPage();

const commands = {
  async start({ name, url, options }) {
    await page.evaluate(async ([name, url, options]) => {
      const { HalvetraClient } = await import("/halvetra-client.js");
      globalThis.clients ??= {};
      globalThis.events ??= {};
      const events = (globalThis.events[name] = []);
      const client = new HalvetraClient(url, options);
      for (const type of ["open", "welcome", "peer-joined", "peer-left", "message", "close"]) {
        client.on(type, (detail) => events.push([type, detail ?? null]));
      }
      globalThis.clients[name] = client;
    }, [name, url, options || {}]);
    return {};
  },
  async until({ name, type, count = 1, since = 0 }) {
    const after = ([name, type, count, since]) =>
      globalThis.events[name].slice(since).filter(([seen]) => seen === type).length >= count;
    await page.waitForFunction(after, [name, type, count, since], { timeout });
    return { events: await page.evaluate(([name, since]) => globalThis.events[name].slice(since), [name, since]) };
  },
  async send({ name, message }) {
    return { sent: await page.evaluate(([name, message]) => globalThis.clients[name].send(message), [name, message]) };
  },
  async sendTo({ name, id, message }) {
    return {
      sent: await page.evaluate(([name, id, message]) => globalThis.clients[name].sendTo(id, message),
        [name, id, message]),
    };
  },
  async state({ name }) {
    return page.evaluate((name) => {
      const client = globalThis.clients[name];
      return { id: client.id, peers: client.peers, connected: client.connected, events: globalThis.events[name].length };
    }, name);
  },
  async close({ name }) {
    await page.evaluate((name) => globalThis.clients[name].close(), name);
    return {};
  },
};

await loadOrEnd(browser, async () => {
  // A document of that origin that runs nothing: the module's own text. It has to come from
  // the server (not from a route of the driver's), whose loopback address lets it reach a
  // relay on loopback under Chromium's local network access checks.
  await page.goto(`${origin}/halvetra-client.js`);
  await page.evaluate(() => import("/halvetra-client.js"));
});

for await (const line of createInterface({ input: process.stdin })) {
  try {
    const command = JSON.parse(line);
    if (!Object.hasOwn(commands, command.do)) throw new Error(`unknown command ${command.do}`);
    report({ ok: true, ...(await commands[command.do](command)) });
  } catch (error) {
    report({ ok: false, error: firstLine(error) });
  }
}
await browser.close();
