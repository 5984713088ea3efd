// Signing an OAuth connector in from Settings > Connectors: npm's oauth2-mock-server
// (scripts/oauth-mock/auth-server.mjs) guards a small MCP server
// (scripts/oauth-mock/mcp-server.mjs); the connector is added with the real zorbu, the
// browser runs the sign-in, and zorbu then lists the server's tool.
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { agentURL, assert, password, run, signIn } from './lib.mjs';

const scripts = join(process.cwd(), 'scripts', 'oauth-mock');
const zorbuBin = join(process.env.OZM_BIN_DIR, 'zorbu');

// Starts a mock server and waits for the line that names its address.
async function start(script, env, prefix) {
  const child = spawn(process.execPath, [join(scripts, script)], {
    env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  for await (const line of lines) {
    if (line.startsWith(prefix)) {
      lines.on('line', () => {}); // keep reading, so the server never blocks on its output
      return { child, url: line.slice(prefix.length).trim() };
    }
  }
  throw new Error(`${script} ended before it listened`);
}

function zorbu(args, input) {
  return execFileSync(zorbuBin, args, { input, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

const as = await start('auth-server.mjs', { OZM_OAUTH_MOCK_DIR: process.env.OZM_BROWSER_DIR }, 'issuer ');
const mcp = await start('mcp-server.mjs', { ISSUER: as.url }, 'mcp ');
try {
  zorbu(['login', agentURL('zed').replace(/\/$/, ''), '--password-stdin'], password('zed') + '\n');
  const added = zorbu(['mcp', 'add', 'cloud', mcp.url, '--oauth', '--auto']);
  assert(added.includes('needs sign-in in the web page (Settings > Connectors)'), `added: ${added}`);

  await run('oauth', [
    ['an OAuth connector is signed in from Settings > Connectors', async (page) => {
      await signIn(page, 'zed');
      await page.goto(agentURL('zed') + '#settings');
      await page.waitForFunction(() => [...document.querySelectorAll('li.connector button')]
        .some((b) => b.textContent === 'Sign in'));
      const before = await page.$eval('li.connector', (li) => li.textContent);
      assert(before.includes('needs sign-in'), `before signing in the connector shows: ${before}`);
      // The authorization server sends the browser straight back to the callback, which
      // sends it on to the settings.
      await Promise.all([
        page.waitForNavigation({ waitUntil: 'load' }),
        page.evaluate(() => [...document.querySelectorAll('li.connector button')]
          .find((b) => b.textContent === 'Sign in').click()),
      ]);
      await page.waitForFunction(() => location.hash === '#settings' && !document.querySelector('#top').hidden,
        { timeout: 20000 });
      let shown = '';
      for (let i = 0; i < 50 && !shown.includes('connected · 1 tools'); i++) {
        await new Promise((r) => setTimeout(r, 200));
        await page.reload({ waitUntil: 'load' });
        await page.waitForSelector('li.connector', { timeout: 10000 });
        shown = await page.$eval('li.connector', (li) => li.textContent);
      }
      assert(shown.includes('connected · 1 tools'), `the connector shows: ${shown}`);
      assert(!(await page.$$eval('li.connector button', (bs) => bs.some((b) => b.textContent === 'Sign in'))),
        'still offers to sign in');
      const listed = zorbu(['mcp', 'ls']);
      assert(listed.includes('1 tools'), `zorbu mcp ls: ${listed}`);
    }],
  ]);
} finally {
  as.child.kill();
  mcp.child.kill();
  await Promise.all([once(as.child, 'exit'), once(mcp.child, 'exit')]).catch(() => {});
}
