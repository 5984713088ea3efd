// Chatting from the page with the built-in brain: a streamed reply, stopping one,
// approving and denying a shell step, and a chat opened by its address.
import { agentURL, assert, lastReplyText, replyDone, run, sendMessage, signIn } from './lib.mjs';

// Records each text the newest reply shows, as the page redraws it.
async function recordReplies(page) {
  await page.evaluate(() => {
    window.__seen = [];
    new MutationObserver(() => {
      const bodies = document.querySelectorAll('.turn.assistant .body');
      const text = bodies.length ? bodies[bodies.length - 1].textContent : '';
      if (text && window.__seen[window.__seen.length - 1] !== text) window.__seen.push(text);
    }).observe(document.getElementById('view'), { childList: true, subtree: true, characterData: true });
  });
}

async function newChat(page) {
  await signIn(page, 'zed');
  await page.click('a.button[href^="#c/"]');
  await page.waitForSelector('#message');
}

await run('chat', [
  ['a reply streams in and finishes', async (page) => {
    await newChat(page);
    await recordReplies(page);
    await sendMessage(page, 'count to 40');
    await replyDone(page);
    const numbers = Array.from({ length: 40 }, (_, i) => i + 1).join(' ');
    assert((await lastReplyText(page)).trim() === numbers, 'the reply is not 1 to 40');
    const seen = await page.evaluate(() => window.__seen);
    const growing = seen.filter((t) => t !== numbers && numbers.startsWith(t));
    assert(growing.length >= 2, `the reply came in ${growing.length} partial steps, not as a stream`);
    const user = await page.$$eval('.turn.user', (u) => u.map((e) => e.textContent));
    assert(user.includes('count to 40'), 'the message is not shown');
    assert(await page.$eval('#message', (e) => e.value === ''), 'the box is not cleared');
  }],

  ['Stop ends a reply mid-way', async (page) => {
    await newChat(page);
    await sendMessage(page, 'count to 10000');
    await page.waitForSelector('button.stop:not([hidden])');
    await page.waitForFunction(() => {
      const b = document.querySelectorAll('.turn.assistant .body');
      return b.length && b[b.length - 1].textContent.includes('3');
    });
    await page.click('button.stop');
    await replyDone(page);
    const text = await lastReplyText(page);
    assert(!text.includes('10000'), 'the reply ran to its end');
    const notes = await page.$$eval('.turn.assistant .note', (n) => n.map((e) => e.textContent));
    assert(notes.includes('Stopped.'), 'the reply is not marked stopped');
    // The chat takes a new message after a stop.
    await sendMessage(page, 'count to 3');
    await replyDone(page);
    await page.waitForFunction(() => {
      const b = document.querySelectorAll('.turn.assistant .body');
      return b.length && b[b.length - 1].textContent.trim() === '1 2 3';
    });
  }],

  ['an approved shell step runs and shows its output; a denied one does not run', async (page) => {
    // Notifications as the page shows them, permission granted once asked.
    await page.evaluateOnNewDocument(() => {
      window.__notes = [];
      let permission = 'default';
      window.Notification = class {
        static get permission() { return permission; }
        static requestPermission() { permission = 'granted'; return Promise.resolve(permission); }
        constructor(title, options) { window.__notes.push([title, options.body]); }
      };
    });
    await newChat(page);
    await sendMessage(page, 'run: echo hi-from-the-page');
    await page.waitForSelector('.approval button');
    const notes = await page.evaluate(() => window.__notes);
    assert(notes.length === 1 && notes[0][0] === 'zed needs your OK' &&
      notes[0][1] === 'shell: echo hi-from-the-page', `notifications: ${JSON.stringify(notes)}`);
    const asked = await page.$eval('.approval', (a) => a.textContent);
    assert(asked.includes('echo hi-from-the-page'), `the approval does not show the command: ${asked}`);
    await page.evaluate(() => [...document.querySelectorAll('.approval button')]
      .find((b) => b.textContent === 'Approve').click());
    await page.waitForSelector('.step .output');
    await replyDone(page);
    const out = await page.$$eval('.step .output', (o) => o.map((e) => e.textContent));
    assert(out.some((t) => t.trim() === 'hi-from-the-page'), `no output of the step: ${JSON.stringify(out)}`);
    const summary = await page.$eval('.step summary', (s) => s.textContent);
    assert(summary.includes('shell'), `the step does not name its tool: ${summary}`);

    await sendMessage(page, 'run: touch denied-file');
    await page.waitForSelector('.approval:not(.answered) button');
    await replyDone(page);
    // A waiting approval is there again after a reload, and answered from there.
    await page.reload();
    await page.waitForSelector('.approval:not(.answered) button');
    const again = await page.$$eval('.approval:not(.answered)', (a) => a.map((e) => e.textContent));
    assert(again.length === 1 && again[0].includes('touch denied-file'), `after a reload: ${JSON.stringify(again)}`);
    await page.evaluate(() => [...document.querySelectorAll('.approval:not(.answered) button')]
      .find((b) => b.textContent === 'Deny').click());
    await page.waitForFunction(() => /did not run/.test(
      [...document.querySelectorAll('.turn.assistant .body')].map((b) => b.textContent).join('\n')));
    await replyDone(page);
    const steps = await page.$$eval('.step', (s) => s.length);
    assert(steps === 1, `a denied step ran: ${steps} steps shown`);
  }],

  ['a background task is dropped and a reminder removed from the tasks view', async (page) => {
    await newChat(page);
    await sendMessage(page, 'task 600s: keep busy for a while');
    await replyDone(page);
    await sendMessage(page, 'remind me in 30 minutes: stretch your legs');
    await page.waitForSelector('.approval button');
    await page.evaluate(() => [...document.querySelectorAll('.approval button')]
      .find((b) => b.textContent === 'Approve').click());
    await page.waitForSelector('.approval.answered');
    await replyDone(page);

    // The tasks view, drawn whole once its schedules section is there.
    const rows = async () => {
      await page.goto(agentURL('zed') + '#tasks');
      await page.reload();
      await page.waitForSelector('#h-schedules');
      return page.$$eval('li.task .title', (t) => t.map((e) => e.textContent));
    };
    const press = (title, label) => page.evaluate((title, label) => {
      const li = [...document.querySelectorAll('li.task')]
        .find((l) => l.querySelector('.title').textContent === title);
      [...li.querySelectorAll('button')].find((b) => b.textContent === label).click();
    }, title, label);
    const before = await rows();
    assert(before.includes('keep busy for a while') && before.includes('stretch your legs'),
      `the tasks view lists ${JSON.stringify(before)}`);
    // A press redraws the view once its request is answered.
    const drawn = () => page.waitForFunction(() =>
      !document.querySelector('li.task button:disabled') && document.querySelector('#h-schedules'));
    await press('keep busy for a while', 'Drop');
    await drawn();
    await press('stretch your legs', 'Remove');
    await drawn();
    const after = await rows();
    assert(!after.includes('keep busy for a while') && !after.includes('stretch your legs'),
      `still listed: ${JSON.stringify(after)}`);
  }],

  ['a chat opened by its address shows its history', async (page, context) => {
    await newChat(page);
    await sendMessage(page, 'count to 5');
    await replyDone(page);
    const address = page.url();
    assert(/#c\/[\w.-]+$/.test(address), `not a chat address: ${address}`);
    const other = await context.newPage();
    await other.goto(address);
    await other.waitForSelector('.turn.assistant .body');
    const texts = await other.$$eval('.turn', (t) => t.map((e) => e.textContent.trim()));
    assert(texts[0] === 'count to 5' && texts[1] === '1 2 3 4 5', `history: ${JSON.stringify(texts)}`);
    // The chat list leads there too.
    await other.goto(agentURL('zed') + '#chats');
    await other.waitForSelector(`a[href="${new URL(address).hash}"]`);
  }],
]);
