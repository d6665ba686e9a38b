// Opens the relay's status page in headless Chromium and answers commands
// read one per line from standard input, each with one JSON line:
//   until ID REGEX   waits until element #ID's text matches REGEX: {"ok": true, "text": page text}
//   text             the page's text now: {"ok": true, "text": ...}
//   chart ID         the points drawn in chart ID: {"ok": true, "points": [[x, y], ...]}
//   bars ID          the bars drawn in chart ID, each with its height in percent:
//                    {"ok": true, "bars": [[label, count, height], ...]}
//   sections         the headings of the sections shown: {"ok": true, "sections": [...]}
//   screenshot PATH  saves the page as a PNG: {"ok": true}
// A failed command answers {"ok": false, "error": ..., "text": ...}. The first
// line is {"ok": true} once the page has loaded, or {"skip": reason} when
// Chromium cannot start here. Requests that leave for any other origin than
// the page's fail the run: the page must be whole in itself.
//
// usage: node status_page.mjs PAGE_URL
import { createInterface } from "node:readline";
import { firstLine, launchOrSkip, loadOrEnd, report } from "./chromium.mjs";

const pageUrl = process.argv[2];
const timeout = 10_000;

const browser = await launchOrSkip([], timeout);

const page = await (await browser.newContext({ viewport: { width: 1100, height: 640 } })).newPage();
const foreign = [];
page.on("request", (request) => {
  if (new URL(request.url()).origin !== new URL(pageUrl).origin) foreign.push(request.url());
});
const pageText = () => page.locator("body").innerText();

const commands = {
  async until(id, pattern) {
    await page.locator(`#${id}`, { hasText: new RegExp(pattern) }).waitFor({ timeout });
    return { text: await pageText() };
  },
  async text() {
    return { text: await pageText() };
  },
  async chart(id) {
    const points = (await page.locator(`#${id}-chart polyline`).getAttribute("points")) || "";
    return { points: points.split(" ").filter(Boolean).map((point) => point.split(",").map(Number)) };
  },
  async bars(id) {
    const bars = await page.locator(`#${id}-chart .bar`).evaluateAll((elements) =>
      elements.map((bar) => [bar.dataset.label, Number(bar.dataset.count),
                             parseFloat(bar.querySelector(".fill").style.height)]));
    return { bars };
  },
  async sections() {
    const sections = await page.locator("section:visible h2").allTextContents();
    return { sections };
  },
  async screenshot(path) {
    await page.screenshot({ path, fullPage: true });
    return {};
  },
};

await loadOrEnd(browser, async () => {
  await page.goto(pageUrl);
  await page.locator('#state[data-state="ok"]').waitFor({ timeout });
});

for await (const line of createInterface({ input: process.stdin })) {
  const [name, ...words] = line.trim().split(" ");
  try {
    if (!(name in commands)) throw new Error(`unknown command ${name}`);
    const result = await commands[name](...words);
    if (foreign.length) throw new Error(`the page asked for ${foreign.join(", ")}`);
    report({ ok: true, ...result });
  } catch (error) {
    report({ ok: false, error: firstLine(error), text: await pageText() });
  }
}
await browser.close();
