// Signing in and out of the page, and the headers it is served with.
import { agentURL, assert, pageApi, password, run, signIn } from './lib.mjs';

await run('session', [
  ['the page is served with a strict content security policy', async (page) => {
    const res = await page.goto(agentURL('zed'));
    const csp = res.headers()['content-security-policy'] || '';
    for (const part of ["default-src 'none'", "script-src 'self'", "frame-ancestors 'none'"]) {
      assert(csp.includes(part), `CSP lacks ${part}: ${csp}`);
    }
    assert(!/unsafe-(inline|eval)/.test(csp), `CSP allows inline code: ${csp}`);
  }],

  ['a wrong password is refused and the form stays', async (page) => {
    await page.goto(agentURL('zed'));
    await page.waitForSelector('#password', { visible: true });
    await page.type('#password', 'not-the-password');
    await page.click('#sign-in-form button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#sign-in-error').textContent !== '');
    const text = await page.$eval('#sign-in-error', (e) => e.textContent);
    assert(/wrong password/.test(text), `unexpected refusal: ${text}`);
    assert(await page.$eval('#top', (e) => e.hidden), 'the signed-in header shows');
    assert(await page.$eval('#password', (e) => e.value === ''), 'the password stays in the box');
    const s = await pageApi(page, 'GET', '/api/web/session');
    assert(s.status === 401, `a session exists after a refusal: ${s.status}`);
  }],

  ['signing in keeps the password nowhere, and signing out ends the session', async (page, context) => {
    await signIn(page, 'zed');
    const cookies = await context.cookies();
    assert(cookies.some((c) => c.name === 'zorbu_session' && c.httpOnly), 'no HttpOnly session cookie');
    const kept = await page.evaluate(() => JSON.stringify([
      Object.entries(localStorage), Object.entries(sessionStorage), document.cookie,
      document.documentElement.outerHTML]));
    assert(!kept.includes(password('zed')), 'the password is kept in the page or its storage');
    const s = await pageApi(page, 'GET', '/api/web/session');
    assert(s.status === 200 && s.json.name === 'zed', `no session after signing in: ${s.status}`);
    // Without the CSRF token a change is refused even with the cookie.
    const bare = await page.evaluate(async () => (await fetch('/api/settings', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"desk":false}',
    })).status);
    assert(bare === 403, `a POST without the CSRF token got ${bare}`);
    // A reload keeps the session: the page opens signed in.
    await page.reload();
    await page.waitForSelector('#top', { visible: true });
    await page.click('#sign-out');
    await page.waitForSelector('#password', { visible: true });
    const after = await pageApi(page, 'GET', '/api/web/session');
    assert(after.status === 401, `the session answers after signing out: ${after.status}`);
    // The old cookie, put back, no longer works either: the session ended on the server.
    await context.setCookie(...cookies);
    const replayed = await pageApi(page, 'GET', '/api/web/session');
    assert(replayed.status === 401, `the old cookie still works: ${replayed.status}`);
    const api = await page.evaluate(async () => (await fetch('/api/sessions')).status);
    assert(api === 401 || api === 403, `the API answers after signing out: ${api}`);
  }],
]);
