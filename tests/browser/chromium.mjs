// Headless Chromium for the browser drivers: the system's own, with its
// background traffic off, or a {"skip": reason} line and exit 0 where it
// cannot start here; and the lines that the drivers answer with.
import { chromium } from "playwright-core";

export const executablePath = process.env.HALVETRA_CHROMIUM || "/usr/bin/chromium";

const quiet = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// One JSON line on standard output: what a driver answers.
export function report(result) {
  process.stdout.write(JSON.stringify(result) + "\n");
}

export async function launchOrSkip(extraArgs, timeout) {
  try {
    return await chromium.launch({ executablePath, args: [...quiet, ...extraArgs], headless: true, timeout });
  } catch (error) {
    report({ skip: `Chromium could not start (${executablePath}): ${firstLine(error)}` });
    process.exit(0);
  }
}

// The first line of an error's message: Playwright's go on with a call log.
export function firstLine(error) {
  return String(error.message).split("\n")[0];
}

// For a driver that answers commands: runs load(), then says {"ok": true}, or
// {"ok": false, "error": ...} and ends the run.
export async function loadOrEnd(browser, load) {
  try {
    await load();
    report({ ok: true });
  } catch (error) {
    report({ ok: false, error: firstLine(error) });
    await browser.close();
    process.exit(0);
  }
}
