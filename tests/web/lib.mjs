// What the browser tests share: the browser, the Zorbus that scripts/browser-tests.sh
// deployed, signing in, same-origin API calls from the page, and a small case runner.
// Passwords are read from the files the script wrote and never printed.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.env.OZM_BROWSER_DIR, 'node_modules', 'x.js'));
const puppeteer = require('puppeteer-core');

export const port = Number(process.env.OZM_WEB_PORT);
export const dir = process.env.OZM_WEB_DIR; // the run's folder: passwords, files

export function agentURL(name) {
  return `http://${name}.localhost:${port}/`;
}

export function password(name) {
  return readFileSync(join(dir, `${name}.password`), 'utf8').trim();
}

export async function launch() {
  const args = ['--disable-dev-shm-usage', '--no-first-run', '--disable-gpu'];
  // Chromium's own sandbox does not start as root (the CI machine's user).
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || 'chromium',
    headless: true,
    args,
  });
}

export async function signIn(page, name) {
  await page.goto(agentURL(name));
  await page.waitForSelector('#password', { visible: true });
  await page.type('#password', password(name));
  await Promise.all([
    page.waitForSelector('#top', { visible: true }),
    page.click('#sign-in-form button[type=submit]'),
  ]);
}

// A request from the page with its cookie, the way the page itself makes one.
export async function pageApi(page, method, path, body) {
  return page.evaluate(async (method, path, body) => {
    const s = await fetch('/api/web/session', { credentials: 'same-origin' });
    const csrf = s.ok ? (await s.json()).csrf : '';
    const headers = { 'X-CSRF-Token': csrf };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(path, {
      method, headers, credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    let json = null;
    try { json = JSON.parse(text); } catch (_) { /* not JSON */ }
    return { status: r.status, json, text };
  }, method, path, body);
}

// Sends a message from the chat's box with Enter, as a person would.
export async function sendMessage(page, text) {
  await page.waitForSelector('#message');
  await page.focus('#message');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Waits until no reply is being written (the Stop button is hidden again).
export async function replyDone(page, timeout = 60000) {
  await page.waitForSelector('.turn.assistant', { timeout });
  await page.waitForFunction(() => {
    const stop = document.querySelector('button.stop');
    return stop && stop.hidden && !document.querySelector('.turn.assistant .status');
  }, { timeout });
}

export function lastReplyText(page) {
  return page.$$eval('.turn.assistant .body', (b) => (b.length ? b[b.length - 1].textContent : ''));
}

export function assert(ok, message) {
  if (!ok) throw new Error(message);
}

// Runs the cases in order, each in a fresh browser context (its own cookies), and reports
// them in TAP; the exit status is 1 when one failed.
export async function run(file, cases) {
  const browser = await launch();
  let failed = 0;
  let n = 0;
  try {
    for (const [name, fn] of cases) {
      n++;
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      page.setDefaultTimeout(30000);
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e.message || e)));
      // Refused requests, by status and path only (bodies may hold what is not to be shown).
      const refused = [];
      page.on('response', (r) => {
        if (r.status() >= 400) refused.push(`${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}`);
      });
      try {
        await fn(page, context);
        assert(!errors.length, `the page threw: ${errors.join('; ')}`);
        console.log(`ok ${n} - ${file}: ${name}`);
      } catch (e) {
        failed++;
        console.log(`not ok ${n} - ${file}: ${name}\n  # ${String(e && e.message).split('\n')[0]}`);
        if (refused.length) console.log(`  # refused: ${refused.join(', ')}`);
      } finally {
        await context.close().catch(() => {});
      }
    }
  } finally {
    await browser.close().catch(() => {});
  }
  console.log(`1..${n}`);
  process.exitCode = failed ? 1 : 0;
}
