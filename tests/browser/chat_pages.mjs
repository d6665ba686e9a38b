// Opens the chat example twice in headless Chromium, waits until the two
// pages have met through the relay and opened their data channel, and sends
// a line each way. Prints one JSON object: {"ok": true, "defaultRelay": ...,
// "pages": [...]} with the relay address the page would take without ?relay=
// and what each page showed, {"skip": reason}
// when Chromium cannot start here, or {"ok": false, ...} with what each page
// showed. Chromium checks certificates as usual: an https page needs its CA in
// the NSS database under $HOME/.pki/nssdb.
//
// usage: node chat_pages.mjs PAGE_URL [SECOND_PAGE_URL]
import { firstLine, launchOrSkip, report } from "./chromium.mjs";

const pageUrls = [process.argv[2], process.argv[3] || process.argv[2]];
const timeout = 30_000;

// Nothing may leave the machine: no STUN server is configured, and local
// addresses stay visible instead of being hidden behind mDNS names.
const browser = await launchOrSkip(
  ["--disable-features=WebRtcHideLocalIpsWithMdns", "--allow-loopback-in-peer-connection"], timeout);

async function shown(page) {
  return {
    status: await page.locator("#status").textContent(),
    relay: await page.locator("#relay").textContent(),
    log: await page.locator("#log li").allTextContents(),
    // The page's own id: the relay's, with peer ids on.
    id: await page.evaluate(() => me),
  };
}

const pages = [];
try {
  // Separate contexts: two independent visitors, as with two machines.
  for (const pageUrl of pageUrls) {
    const page = await (await browser.newContext()).newPage();
    await page.goto(pageUrl);
    pages.push(page);
  }
  for (const page of pages) {
    await page.locator('#status[data-state="open"]').waitFor({ timeout });
  }
  const lines = ["hello from the first tab", "and from the second"];
  for (const [i, page] of pages.entries()) {
    await page.locator("#message").fill(lines[i]);
    await page.locator("#send").click();
  }
  for (const [i, page] of pages.entries()) {
    await page.locator("#log li", { hasText: `them: ${lines[1 - i]}` }).waitFor({ timeout });
  }
  const defaultRelay = await pages[0].evaluate(() => defaultRelayUrl());
  report({ ok: true, defaultRelay, pages: await Promise.all(pages.map(shown)) });
} catch (error) {
  report({ ok: false, error: firstLine(error), pages: await Promise.all(pages.map(shown)) });
} finally {
  await browser.close();
}
