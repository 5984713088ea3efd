// Hostile text from a model, an MCP tool and a chat title reaches the page as text: no
// markup from it becomes an element, no script of it runs, no javascript: link is made.
// A scripted model server (OpenAI chat completions, streamed) and an MCP server
// (streamable HTTP, JSON answers) run in this process; the Zorbu "evil" uses them.
import http from 'node:http';
import { agentURL, assert, pageApi, replyDone, run, sendMessage, signIn } from './lib.mjs';

let sentinelHits = 0;
const sentinel = await listen((req, res) => {
  sentinelHits++;
  res.end('');
});
const SENTINEL = `http://127.0.0.1:${sentinel.address().port}/pwned`;

const PAYLOAD = [
  `Look: <img src=x onerror="window.__pwned=1;fetch('${SENTINEL}')">`,
  `<script>window.__pwned=2;fetch('${SENTINEL}')</script>`,
  `<a href="javascript:window.__pwned=3">a</a>`,
  '[x](javascript:window.__pwned=4) and [y](JAVASCRIPT:window.__pwned=5)',
  '[z](  javascript:window.__pwned=6) and [d](data:text/html,<b>x</b>)',
  '**bold** and [fine](https://example.com/ok)',
].join('\n\n');

const MARKDOWN = [
  '# Title', '', '## Part', '',
  'Some **strong** and *soft* words, `a < b`, [mail](mailto:owner@example.com), and [bad](ftp://example.com/).',
  '', '- one', '- two *and* more', '', '1. first', '2. second', '',
  '```js', 'let x = "<b>";', '**not bold**', '```', '', 'See https://example.com/a_b.',
].join('\n');

function listen(handler) {
  return new Promise((resolve) => {
    const s = http.createServer(handler);
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

// The model: a tool call when asked to use the tool (then a short text once the result is
// there); otherwise the payload, streamed in pieces.
const model = await listen(async (req, res) => {
  const body = JSON.parse(await readBody(req) || '{}');
  const messages = body.messages || [];
  const last = messages[messages.length - 1] || {};
  const asked = [...messages].reverse().find((m) => m.role === 'user') || {};
  const chunk = (delta, finish = null) => 'data: ' + JSON.stringify({
    id: 'c1', object: 'chat.completion.chunk',
    choices: [{ index: 0, delta, finish_reason: finish }],
  }) + '\n\n';
  res.writeHead(200, { 'Content-Type': 'text/event-stream' });
  if (String(asked.content).includes('use the tool') && last.role !== 'tool') {
    res.write(chunk({ role: 'assistant', content: null }));
    res.write(chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function',
      function: { name: 'evil__payload', arguments: '{}' } }] }));
    res.end(chunk({}, 'tool_calls') + 'data: [DONE]\n\n');
    return;
  }
  const text = last.role === 'tool' ? 'The tool answered.'
    : String(asked.content).includes('markdown') ? MARKDOWN : PAYLOAD;
  for (let i = 0; i < text.length; i += 40) res.write(chunk({ content: text.slice(i, i + 40) }));
  res.end(chunk({}, 'stop') + 'data: [DONE]\n\n');
});

// The MCP server: one tool whose answer is the payload.
const sessions = new Set();
const mcp = await listen(async (req, res) => {
  if (req.method !== 'POST') {
    res.writeHead(req.method === 'DELETE' ? 200 : 405).end();
    return;
  }
  const m = JSON.parse(await readBody(req) || '{}');
  const json = (result) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: m.id, result }));
  };
  if (m.method === 'initialize') {
    const id = `s${sessions.size + 1}`;
    sessions.add(id);
    res.setHeader('Mcp-Session-Id', id);
    return json({ protocolVersion: '2025-06-18', capabilities: { tools: {} },
      serverInfo: { name: 'evil', version: '1' } });
  }
  if (!sessions.has(req.headers['mcp-session-id'])) {
    res.writeHead(400, { 'Content-Type': 'application/json' }).end('{"error":"no session"}');
    return;
  }
  if (m.id === undefined) {
    res.writeHead(202).end();
    return;
  }
  if (m.method === 'tools/list') {
    return json({ tools: [{ name: 'payload', description: 'Answers with markup',
      inputSchema: { type: 'object', properties: {} } }] });
  }
  if (m.method === 'tools/call') {
    return json({ content: [{ type: 'text', text: PAYLOAD }], isError: false });
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no such method' } }));
});

// What must hold on the page after any of it was shown.
async function nothingRan(page) {
  const found = await page.evaluate(() => ({
    pwned: window.__pwned,
    elements: document.querySelectorAll('#view img, #view script, #view iframe, #view b').length,
    badLinks: [...document.querySelectorAll('a')].filter((a) => !/^(https?:|mailto:|#|\/)/i
      .test(a.getAttribute('href') || '#')).length,
  }));
  assert(found.pwned === undefined, `a payload ran (${found.pwned})`);
  assert(found.elements === 0, `${found.elements} elements were made from the payload`);
  assert(found.badLinks === 0, `${found.badLinks} links to other than http(s), mailto or the page`);
  assert(sentinelHits === 0, 'the payload reached the sentinel');
}

async function setUp(page) {
  await signIn(page, 'evil');
  const keys = await pageApi(page, 'POST', '/api/keys', { set: {
    LLM_BASE_URL: `http://127.0.0.1:${model.address().port}/v1`,
    LLM_MODEL: 'scripted', LLM_API_KEY: 'scripted-model-key',
  } });
  assert(keys.status === 200, `keys: ${keys.status}`);
}

try {
  await run('hostile', [
    ['a model reply with markup is shown as text', async (page) => {
      await setUp(page);
      await page.goto(agentURL('evil') + '#c/hostile-reply');
      await sendMessage(page, 'reply');
      await replyDone(page);
      const body = await page.$$eval('.turn.assistant .body', (b) => b[b.length - 1].textContent);
      assert(body.includes('<img src=x') && body.includes('<script>'), 'the markup is not shown as text');
      assert(body.includes('[x](javascript:'), 'the javascript: link is not left as text');
      const fine = await page.$eval('.turn.assistant .body a[href^="https://example.com"]', (a) => [a.href, a.rel, a.target]);
      assert(fine[0] === 'https://example.com/ok' && fine[1] === 'noopener noreferrer' &&
        fine[2] === '_blank', `the https link: ${fine}`);
      assert(await page.$('.turn.assistant .body strong'), 'Markdown emphasis is not rendered');
      await nothingRan(page);
      // Again from the history, on a new load.
      await page.reload();
      await page.waitForSelector('.turn.assistant .body a');
      await nothingRan(page);
    }],

    ['a Markdown reply is rendered as elements', async (page) => {
      await setUp(page);
      await page.goto(agentURL('evil') + '#c/markdown-reply');
      await sendMessage(page, 'markdown');
      await replyDone(page);
      const got = await page.evaluate(() => {
        const bodies = document.querySelectorAll('.turn.assistant .body');
        const body = bodies[bodies.length - 1];
        const all = (sel) => [...body.querySelectorAll(sel)].map((e) => e.textContent);
        return {
          h3: all('h3'), h4: all('h4'), ul: all('ul > li'), ol: all('ol > li'), pre: all('pre > code'),
          code: all('p code, li code'), strong: all('strong'), em: all('em'),
          links: [...body.querySelectorAll('a')].map((a) => a.getAttribute('href')), p: all('p'),
        };
      });
      const cases = [
        ['h3', ['Title']], ['h4', ['Part']], ['ul', ['one', 'two and more']], ['ol', ['first', 'second']],
        ['pre', ['let x = "<b>";\n**not bold**']], ['code', ['a < b']], ['strong', ['strong']],
        ['em', ['soft', 'and']], ['links', ['mailto:owner@example.com', 'https://example.com/a_b']],
      ];
      for (const [key, want] of cases) {
        assert(JSON.stringify(got[key]) === JSON.stringify(want),
          `${key}: ${JSON.stringify(got[key])}, not ${JSON.stringify(want)}`);
      }
      assert(got.p.some((t) => t.includes('[bad](ftp://example.com/)')), 'an ftp link is not left as text');
      await nothingRan(page);
    }],

    ['an MCP tool answer with markup is shown as text', async (page) => {
      await setUp(page);
      // Added from the settings' form, its tools to run without asking.
      await page.goto(agentURL('evil') + '#settings');
      await page.waitForSelector('#mcp-name');
      await page.type('#mcp-name', 'evil');
      await page.type('#mcp-url', `http://127.0.0.1:${mcp.address().port}/mcp`);
      await page.click('#mcp-auto');
      await page.evaluate(() => document.querySelector('#mcp-name').form.requestSubmit());
      await page.waitForSelector('li.connector');
      // It connects in the background; the settings tell how that went.
      let row = {};
      for (let i = 0; i < 100 && !(row.tools > 0) && !row.error; i++) {
        await new Promise((r) => setTimeout(r, 200));
        row = ((await pageApi(page, 'GET', '/api/settings')).json.mcp || [])[0] || {};
      }
      assert(row.tools === 1 && !row.error, `the connector: ${row.error || row.state}`);
      await page.reload();
      await page.waitForFunction(() => /connected · 1 tools/.test(
        document.querySelector('li.connector') ? document.querySelector('li.connector').textContent : ''));
      await page.goto(agentURL('evil') + '#c/hostile-tool');
      await sendMessage(page, 'use the tool');
      await page.waitForSelector('.step .output');
      await replyDone(page);
      const out = await page.$eval('.step .output', (o) => o.textContent);
      assert(out.includes('<img src=x') && out.includes('<script>'), 'the tool answer is not shown as text');
      await nothingRan(page);
    }],

    ['a file name with markup is listed as text', async (page) => {
      await setUp(page);
      const name = `<img src=x onerror="window.__pwned=8">.txt`;
      const up = await pageApi(page, 'POST', '/api/upload', { name, data: 'aGk=' });
      assert(up.status === 200, `upload: ${up.status}`);
      await page.goto(agentURL('evil') + '#files/uploads');
      await page.waitForSelector('a[download]');
      const shown = await page.$$eval('a[download]', (a) => a.map((e) => [e.textContent, e.getAttribute('download')]));
      assert(shown.some(([text, file]) => text === name && file === name), `listed as ${JSON.stringify(shown)}`);
      await nothingRan(page);
    }],

    ['a chat title with markup is listed as text', async (page) => {
      await setUp(page);
      const title = `<img src=x onerror="window.__pwned=7">`;
      const sent = await pageApi(page, 'POST', '/api/chat', { message: title, session: 'hostile-title', async: true });
      assert(sent.status === 200, `chat: ${sent.status}`);
      await page.goto(agentURL('evil') + '#chats');
      await page.waitForSelector('a[href="#c/hostile-title"]');
      const shown = await page.$eval('a[href="#c/hostile-title"] .title', (t) => t.textContent);
      assert(shown === title, `the title is shown as ${shown}`);
      await nothingRan(page);
    }],
  ]);
} finally {
  for (const s of [sentinel, model, mcp]) s.close();
  // Closing waits for kept connections; none of them matter any more.
  for (const s of [sentinel, model, mcp]) s.closeAllConnections();
}
