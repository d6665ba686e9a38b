// Headless Chromium for the browser drivers: the system's own, with its
// background traffic off, or a {"skip": reason} line and exit 0 where it
// cannot start here.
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
    report({ skip: `Chromium could not start (${executablePath}): ${String(error.message).split("\n")[0]}` });
    process.exit(0);
  }
}
