// The work folder and the settings from the page: an upload that downloads byte for byte,
// and a key that is stored but never shown back.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { agentURL, assert, dir, pageApi, run, signIn } from './lib.mjs';

await run('files', [
  ['an uploaded file is listed and downloads with the same bytes', async (page) => {
    // Every byte value, so that an encoding slip anywhere shows.
    const bytes = Buffer.alloc(3 * 256 + 7);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 256;
    const file = join(dir, 'bytes.bin');
    writeFileSync(file, bytes);
    await signIn(page, 'zed');
    await page.goto(agentURL('zed') + '#files');
    const input = await page.waitForSelector('#upload');
    await input.uploadFile(file);
    await page.waitForFunction(() => /Uploaded/.test(document.querySelector('[role=status]').textContent));
    const status = await page.$eval('[role=status]', (s) => s.textContent);
    assert(status.includes(`${bytes.length} bytes`), `upload answer: ${status}`);
    await (await page.waitForSelector('a[href="#files/uploads"]')).click();
    await page.waitForSelector('a[download="bytes.bin"]');
    const href = await page.$eval('a[download="bytes.bin"]', (a) => a.getAttribute('href'));
    assert(href === '/files/work/uploads/bytes.bin', `download address: ${href}`);
    const got = await page.evaluate(async (href) => {
      const r = await fetch(href);
      return Array.from(new Uint8Array(await r.arrayBuffer()));
    }, href);
    assert(Buffer.from(got).equals(bytes), `the download differs (${got.length} bytes)`);
  }],

  ['a key is saved from the form and never comes back to the page', async (page) => {
    const secret = 'canary-key-Qm7Xv2Lr9T';
    const answers = [];
    page.on('response', async (r) => {
      try {
        answers.push(await r.text());
      } catch (_) { /* a redirect or a body that is gone */ }
    });
    await signIn(page, 'zed');
    await page.goto(agentURL('zed') + '#settings');
    await page.waitForSelector('#key-name');
    await page.type('#key-name', 'EXAMPLE_SERVICE_KEY');
    await page.type('#key-value', secret);
    await page.click('#key-value ~ button[type=submit]');
    await page.waitForFunction(() => [...document.querySelectorAll('li.key .title')]
      .some((t) => t.textContent === 'EXAMPLE_SERVICE_KEY'));
    assert(await page.$eval('#key-value', (e) => e.value === ''), 'the key stays in its box');
    await page.reload();
    await page.waitForSelector('li.key');
    const html = await page.evaluate(() => document.documentElement.outerHTML);
    assert(!html.includes(secret), 'the key is in the page');
    assert(!answers.some((a) => a.includes(secret)), 'the key is in an answer to the page');
    const doc = await pageApi(page, 'GET', '/api/settings');
    assert(doc.json.keys.EXAMPLE_SERVICE_KEY === true, 'the key is not set');
    // Removing it.
    await page.evaluate(() => [...document.querySelectorAll('li.key')]
      .find((li) => li.querySelector('.title').textContent === 'EXAMPLE_SERVICE_KEY')
      .querySelector('button').click());
    await page.waitForFunction(() => ![...document.querySelectorAll('li.key .title')]
      .some((t) => t.textContent === 'EXAMPLE_SERVICE_KEY'));
  }],
]);
