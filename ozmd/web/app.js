// The Zorbu's page: its owner's chats, tasks, work folder and settings over the agent API,
// signed in with a session cookie. Everything that came from the server is put into the
// page as text nodes; replies go through the Markdown renderer below, which builds nodes
// too. The password and the CSRF token live in no storage: the token is in `csrf` only.
'use strict';

(() => {
  const POLL_MS = 200;
  const MAX_UPLOAD = 10 * 1000 * 1000; // the upload route takes up to 10 MB

  let csrf = '';
  let agentName = '';
  let renderToken = 0; // bumped on each view change, so that old polls stop drawing
  const notified = new Set(); // approvals a notification was shown for

  const $ = (id) => document.getElementById(id);

  // ---- DOM building: never from HTML text -----------------------------------------------

  // el('p', {className: 'x'}, child...) with children as nodes or strings (text nodes).
  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (k === 'dataset') Object.assign(node.dataset, v);
      else if (k in node && k !== 'list') node[k] = v;
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    append(node, children);
    return node;
  }

  function append(node, children) {
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      node.append(typeof c === 'string' ? document.createTextNode(c) : c);
    }
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.firstChild.remove();
    return node;
  }

  // ---- Markdown: a small subset, built as nodes ------------------------------------------

  function safeURL(href) {
    try {
      const u = new URL(href, location.href);
      if (u.protocol === 'http:' || u.protocol === 'https:' || u.protocol === 'mailto:') {
        // An address relative to the page is not what a reply means: only whole ones.
        if (/^(https?:\/\/|mailto:)/i.test(href.trim())) return u.href;
      }
    } catch (_) { /* not an address */ }
    return '';
  }

  // Inline spans: `code`, **strong**, *em* or _em_, [text](url), bare http(s) addresses.
  function inline(text) {
    const out = [];
    const re = /(`+)([\s\S]*?[^`])\1(?!`)|\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|\*([^*\s][^*]*?)\*|\b_([^_\s][^_]*?)_\b|\[([^\]]*)\]\(([^()\s]*(?:\([^()\s]*\)[^()\s]*)*)\)|(https?:\/\/[^\s<>()]+[^\s<>().,;:!?'"])/g;
    let last = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
      if (m.index > last) out.push(text.slice(last, m.index));
      if (m[1]) out.push(el('code', {}, m[2].replace(/^ (.*) $/, '$1')));
      else if (m[3] !== undefined || m[4] !== undefined) out.push(el('strong', {}, inline(m[3] ?? m[4])));
      else if (m[5] !== undefined || m[6] !== undefined) out.push(el('em', {}, inline(m[5] ?? m[6])));
      else if (m[7] !== undefined) {
        const href = safeURL(m[8]);
        out.push(href ? link(href, inline(m[7])) : m[0]);
      } else if (m[9]) {
        const href = safeURL(m[9]);
        out.push(href ? link(href, [m[9]]) : m[9]);
      }
      last = re.lastIndex;
    }
    if (last < text.length) out.push(text.slice(last));
    return out;
  }

  function link(href, children) {
    return el('a', { href, target: '_blank', rel: 'noopener noreferrer' }, children);
  }

  // Blocks: fenced code, headings, lists, paragraphs; a line break inside a paragraph stays.
  function markdown(source) {
    const frag = document.createDocumentFragment();
    const lines = String(source).replace(/\r\n?/g, '\n').split('\n');
    let para = [];
    let list = null;
    const flushPara = () => {
      if (!para.length) return;
      const p = el('p');
      para.forEach((line, i) => {
        if (i) p.append(el('br'));
        append(p, inline(line));
      });
      frag.append(p);
      para = [];
    };
    const flushList = () => {
      if (list) frag.append(list.node);
      list = null;
    };
    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      const fence = /^\s{0,3}(`{3,}|~{3,})\s*([\w+-]*)/.exec(line);
      if (fence) {
        flushPara();
        flushList();
        const body = [];
        const close = new RegExp('^\\s{0,3}' + fence[1][0] + '{' + fence[1].length + ',}\\s*$');
        for (i++; i < lines.length && !close.test(lines[i]); i++) body.push(lines[i]);
        const code = el('code', {}, body.join('\n'));
        if (fence[2]) code.dataset.lang = fence[2];
        frag.append(el('pre', {}, code));
        continue;
      }
      const heading = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/.exec(line);
      if (heading) {
        flushPara();
        flushList();
        // Reply headings sit below the page's own.
        const level = Math.min(6, heading[1].length + 2);
        frag.append(el('h' + level, {}, inline(heading[2])));
        continue;
      }
      const item = /^\s{0,3}([-*+]|\d{1,9}[.)])\s+(.*)$/.exec(line);
      if (item) {
        flushPara();
        const ordered = /\d/.test(item[1]);
        if (!list || list.ordered !== ordered) {
          flushList();
          list = { ordered, node: el(ordered ? 'ol' : 'ul') };
          if (ordered && parseInt(item[1], 10) !== 1) list.node.start = parseInt(item[1], 10);
        }
        list.node.append(el('li', {}, inline(item[2])));
        continue;
      }
      if (!line.trim()) {
        flushPara();
        flushList();
        continue;
      }
      if (list && /^\s{2,}\S/.test(line)) {
        // A continuation of the list item above.
        const li = list.node.lastChild;
        li.append(' ');
        append(li, inline(line.trim()));
        continue;
      }
      flushList();
      para.push(line);
    }
    flushPara();
    flushList();
    return frag;
  }

  // ---- the API ---------------------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message, retryAfter) {
      super(message);
      this.status = status;
      this.retryAfter = retryAfter;
    }
  }

  async function api(method, path, body) {
    const headers = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (method !== 'GET' && method !== 'HEAD' && csrf) headers['X-CSRF-Token'] = csrf;
    let res;
    try {
      res = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: 'same-origin',
        cache: 'no-store',
      });
    } catch (_) {
      throw new ApiError(0, 'the Zorbu cannot be reached');
    }
    let doc = null;
    try {
      doc = await res.json();
    } catch (_) { /* not JSON */ }
    if (!res.ok) {
      const message = (doc && doc.error && doc.error.message) || `${res.status} ${res.statusText}`;
      if (res.status === 401 && !path.startsWith('/api/web/session')) signedOut();
      throw new ApiError(res.status, message, res.headers.get('Retry-After'));
    }
    return doc || {};
  }

  const seg = (s) => encodeURIComponent(s);

  // ---- small pieces ----------------------------------------------------------------------

  function age(seconds) {
    if (!seconds) return '';
    const d = Math.max(0, Date.now() / 1000 - seconds);
    if (d < 60) return 'just now';
    if (d < 3600) return `${Math.floor(d / 60)} min ago`;
    if (d < 86400) return `${Math.floor(d / 3600)} h ago`;
    return `${Math.floor(d / 86400)} d ago`;
  }

  function note(text, kind) {
    return el('p', { className: kind || 'note', role: kind === 'error' ? 'alert' : null }, text);
  }

  function button(label, onclick, extra) {
    return el('button', Object.assign({ type: 'button', onclick }, extra || {}), label);
  }

  // Runs an action from a button: disabled while it runs, its error shown next to it.
  function action(btn, fn) {
    return async (ev) => {
      if (ev) ev.preventDefault();
      btn.disabled = true;
      const old = btn.parentNode && btn.parentNode.querySelector(':scope > .error');
      if (old) old.remove();
      try {
        await fn();
      } catch (e) {
        if (btn.isConnected) btn.after(note(e.message, 'error'));
      } finally {
        btn.disabled = false;
      }
    };
  }

  function newChatId() {
    const a = new Uint8Array(6);
    crypto.getRandomValues(a);
    return 'w' + Array.from(a, (b) => (b % 36).toString(36)).join('');
  }

  function askNotifications() {
    if ('Notification' in window && Notification.permission === 'default') {
      Notification.requestPermission().catch(() => {});
    }
  }

  function notifyApproval(a) {
    if (notified.has(a.id)) return;
    notified.add(a.id);
    if (!('Notification' in window) || Notification.permission !== 'granted') return;
    try {
      const n = new Notification(`${agentName || 'Zorbu'} needs your OK`, {
        body: describeApproval(a),
        tag: a.id,
      });
      n.onclick = () => window.focus();
    } catch (_) { /* some browsers want a service worker for this */ }
  }

  function describeApproval(a) {
    const what = (a.server && a.server !== 'zorbu' ? a.server + '.' : '') + a.tool;
    return a.detail ? `${what}: ${a.detail}` : what;
  }

  // ---- signing in and out ----------------------------------------------------------------

  function signedIn(doc) {
    csrf = doc.csrf || '';
    agentName = doc.name || '';
    $('agent-name').textContent = agentName || 'Zorbu';
    document.title = agentName ? `${agentName} · Zorbu` : 'Zorbu';
    $('sign-in').hidden = true;
    $('top').hidden = false;
    $('view').hidden = false;
    startWatch();
    route();
  }

  function signedOut(message) {
    csrf = '';
    renderToken++;
    stopWatch();
    $('top').hidden = true;
    clear($('view'));
    $('view').hidden = true;
    $('sign-in').hidden = false;
    $('sign-in-error').textContent = message || '';
    $('password').focus();
  }

  // For password managers: the agent's name is the first label of its host.
  $('username').value = location.hostname.split('.')[0];

  $('sign-in-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('password');
    const submit = ev.target.querySelector('button');
    const password = input.value;
    submit.disabled = true;
    $('sign-in-error').textContent = '';
    try {
      const doc = await api('POST', '/api/web/session', { password });
      input.value = '';
      signedIn(doc);
    } catch (e) {
      input.value = '';
      let text = e.message;
      if (e.status === 429 && e.retryAfter) text += ` (try again in ${e.retryAfter} s)`;
      $('sign-in-error').textContent = text;
      input.focus();
    } finally {
      submit.disabled = false;
    }
  });

  $('sign-out').addEventListener('click', async () => {
    try {
      await api('DELETE', '/api/web/session');
    } catch (_) { /* signed out either way */ }
    signedOut('Signed out.');
  });

  // ---- approvals waiting in tasks and in replies nobody saw yet (a reminder's, say):
  // noticed while the page is open ---------------------------------------------------------

  let watchTimer = 0;
  function startWatch() {
    stopWatch();
    const tick = async () => {
      try {
        for (const a of await waitingApprovals()) notifyApproval(a);
      } catch (_) { /* the next round tries again */ }
      watchTimer = setTimeout(tick, 5000);
    };
    watchTimer = setTimeout(tick, 5000);
  }
  function stopWatch() {
    clearTimeout(watchTimer);
    watchTimer = 0;
  }

  async function waitingApprovals() {
    const running = await api('GET', '/api/running');
    const found = [];
    for (const chat of running.tasks || []) {
      const doc = await api('GET', `/api/sessions/${seg(chat)}/tasks`);
      for (const t of doc.tasks || []) for (const a of t.approvals || []) found.push(a);
    }
    const chats = await api('GET', '/api/sessions');
    for (const c of (chats.sessions || []).filter((c) => c.unread)) {
      const doc = await api('GET', `/api/sessions/${seg(c.id)}/approvals`);
      found.push(...(doc.approvals || []));
    }
    return found;
  }

  // ---- the views -------------------------------------------------------------------------

  const views = { chats: viewChats, tasks: viewTasks, files: viewFiles, settings: viewSettings };

  function route() {
    if (!csrf) return;
    let hash = '';
    try {
      hash = decodeURIComponent(location.hash.slice(1));
    } catch (_) { /* a broken address shows the chats */ }
    const token = ++renderToken;
    const view = clear($('view'));
    let name = 'chats';
    let arg = '';
    if (hash.startsWith('c/')) {
      name = 'chat';
      arg = hash.slice(2);
    } else if (views[hash.split('/')[0]]) {
      name = hash.split('/')[0];
      arg = hash.slice(name.length + 1);
    }
    for (const a of document.querySelectorAll('header nav a')) {
      const current = a.dataset.view === (name === 'chat' ? 'chats' : name);
      if (current) a.setAttribute('aria-current', 'page');
      else a.removeAttribute('aria-current');
    }
    const live = () => token === renderToken;
    const render = name === 'chat' ? viewChat : views[name];
    render(view, arg, live).catch((e) => {
      if (live()) view.append(note(e.message, 'error'));
    });
  }
  window.addEventListener('hashchange', route);

  // #chats
  async function viewChats(view, _arg, live) {
    view.append(
      el('div', { className: 'bar' },
        el('h1', {}, 'Chats'),
        el('a', { className: 'button', href: `#c/${newChatId()}` }, 'New chat')));
    const doc = await api('GET', '/api/sessions');
    if (!live()) return;
    const chats = doc.sessions || [];
    if (!chats.length) {
      view.append(note('No chats yet: start one.'));
      return;
    }
    view.append(el('ul', { className: 'list' }, chats.map((c) =>
      el('li', {},
        el('a', { href: `#c/${encodeURIComponent(c.id)}`, className: c.unread ? 'unread' : '' },
          el('span', { className: 'title' }, c.title || c.id),
          el('span', { className: 'age' }, age(c.updated)))))));
  }

  // #c/ID
  async function viewChat(view, chat, live) {
    const log = el('div', { className: 'log', role: 'log', 'aria-label': 'Messages' });
    const box = el('textarea', {
      id: 'message', rows: 2, placeholder: 'Message', 'aria-label': 'Message',
      maxLength: 1000000,
    });
    const send = el('button', { type: 'submit' }, 'Send');
    const stop = el('button', { type: 'button', className: 'stop', hidden: true }, 'Stop');
    const form = el('form', { className: 'composer' }, box, el('div', { className: 'actions' }, stop, send));
    view.append(
      el('div', { className: 'bar' },
        el('h1', { id: 'chat-title' }, 'Chat'),
        el('a', { className: 'button quiet', href: '#chats' }, 'All chats')),
      log, form);

    let job = '';
    const busy = (on) => {
      stop.hidden = !on;
      send.disabled = on;
    };

    // Follows a job until it is done: the reply grows as the job's partial grows.
    const follow = async (id) => {
      job = id;
      busy(true);
      const turn = el('div', { className: 'turn assistant' });
      const status = el('p', { className: 'status' }, '…');
      const body = el('div', { className: 'body' });
      turn.append(status, body);
      log.append(turn);
      let shown = null;
      try {
        for (;;) {
          if (!live()) return;
          let doc;
          try {
            doc = await api('GET', `/api/jobs/${seg(id)}`);
          } catch (e) {
            if (e.status === 404) break;
            throw e;
          }
          if (!live()) return;
          const text = doc.partial || '';
          if (text !== shown) {
            clear(body).append(markdown(text));
            shown = text;
            turn.scrollIntoView({ block: 'end' });
          }
          status.textContent = text ? '' : doc.status || '';
          status.hidden = !!text;
          if (doc.done) {
            status.remove();
            showResult(turn, body, doc.result || {}, text);
            break;
          }
          await new Promise((r) => setTimeout(r, POLL_MS));
        }
      } catch (e) {
        turn.append(note(e.message, 'error'));
      } finally {
        if (job === id) {
          job = '';
          busy(false);
        }
      }
    };

    const showResult = (turn, body, result, shown) => {
      if ((result.reply || '') !== shown) clear(body).append(markdown(result.reply || ''));
      const steps = result.steps || [];
      if (steps.length) turn.insertBefore(stepsNode(steps), body);
      if (result.stopped) turn.append(note('Stopped.', 'note'));
      if (result.error) turn.append(note(result.error, 'error'));
      for (const a of result.approvals || []) {
        turn.append(approvalNode(a, follow));
        notifyApproval(a);
      }
      for (const t of (result.tasks || []).filter((t) => t.status === 'queued' || t.status === 'running')) {
        turn.append(note(`Task ${t.id} ${t.status}: ${t.brief}`, 'note'));
      }
    };

    stop.addEventListener('click', action(stop, async () => {
      if (job) await api('POST', `/api/jobs/${seg(job)}/cancel`, {});
    }));

    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const message = box.value;
      if (!message.trim()) return;
      askNotifications();
      send.disabled = true;
      try {
        let id;
        try {
          const doc = await api('POST', '/api/chat', {
            message, session: chat, async: true,
            tz: Intl.DateTimeFormat().resolvedOptions().timeZone || '',
          });
          id = doc.job;
        } catch (e) {
          // A reply still being written in this chat takes the message in.
          if (e.status !== 409 || !job) throw e;
          await api('POST', `/api/jobs/${seg(job)}/say`, { text: message });
        }
        box.value = '';
        log.append(userTurn(message));
        if (id) follow(id);
      } catch (e) {
        form.append(note(e.message, 'error'));
      } finally {
        if (!job) send.disabled = false;
      }
    });
    box.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        if (!send.disabled) form.requestSubmit();
      }
    });

    const history = await api('GET', `/api/history?session=${seg(chat)}`).catch((e) => {
      if (e.status === 404) return { turns: [] };
      throw e;
    });
    if (!live()) return;
    const turns = history.turns || [];
    const first = turns.find((t) => t.role === 'user');
    $('chat-title').textContent = first ? first.content.split('\n')[0].slice(0, 60) : 'New chat';
    let tools = [];
    for (const t of turns) {
      if (t.role === 'tool') {
        const space = t.content.indexOf(' ');
        tools.push(space < 0 ? { tool: t.content, input: '' }
          : { tool: t.content.slice(0, space), input: t.content.slice(space + 1) });
        continue;
      }
      if (t.role === 'user') {
        log.append(userTurn(t.content));
      } else {
        const turn = el('div', { className: 'turn assistant' });
        if (tools.length) turn.append(stepsNode(tools));
        turn.append(el('div', { className: 'body' }, markdown(t.content)));
        log.append(turn);
      }
      tools = [];
    }
    if (tools.length) log.append(el('div', { className: 'turn assistant' }, stepsNode(tools)));
    // What waits for an answer in this chat: its replies' approvals and its tasks'.
    const waiting = await api('GET', `/api/sessions/${seg(chat)}/approvals`).catch(() => ({}));
    const tasks = await api('GET', `/api/sessions/${seg(chat)}/tasks`).catch(() => ({}));
    if (!live()) return;
    for (const a of [...(waiting.approvals || []), ...(tasks.tasks || []).flatMap((t) => t.approvals || [])]) {
      log.append(approvalNode(a, follow));
    }
    const running = await api('GET', `/api/sessions/${seg(chat)}/running`).catch(() => ({}));
    if (!live()) return;
    if (running.job) follow(running.job);
    box.focus();
  }

  function userTurn(text) {
    return el('div', { className: 'turn user' }, el('div', { className: 'body' }, text));
  }

  // Tool steps as the command-line client lists them, with their input and output.
  function stepsNode(steps) {
    return el('div', { className: 'steps' }, steps.map((s) =>
      el('details', { className: s.failed ? 'step failed' : 'step' },
        el('summary', {}, '· ', (s.server ? s.server + '.' : '') + s.tool,
          s.input ? el('code', {}, ' ' + oneLine(s.input, 80)) : null),
        s.input ? el('pre', { className: 'input' }, s.input) : null,
        s.output !== undefined ? el('pre', { className: 'output' }, s.output) : null)));
  }

  function oneLine(text, width) {
    const t = String(text).replace(/\s+/g, ' ').trim();
    return t.length > width ? t.slice(0, width) + '…' : t;
  }

  // A waiting approval: what it will run, and the answer buttons.
  function approvalNode(a, follow) {
    const box = el('div', { className: 'approval', role: 'group', 'aria-label': 'Needs your OK' });
    const yes = el('button', { type: 'button' }, 'Approve');
    const no = el('button', { type: 'button', className: 'quiet' }, 'Deny');
    const answer = (ok, btn) => action(btn, async () => {
      const doc = await api('POST', '/api/approve', { id: a.id, ok, async: true });
      yes.disabled = no.disabled = true;
      box.classList.add('answered');
      box.append(note(ok ? 'Approved.' : 'Denied.'));
      yes.remove();
      no.remove();
      if (doc.job && follow) follow(doc.job);
    });
    yes.addEventListener('click', answer(true, yes));
    no.addEventListener('click', answer(false, no));
    box.append(
      el('p', {}, el('strong', {}, 'Needs your OK: '), (a.server && a.server !== 'zorbu' ? a.server + '.' : '') + a.tool),
      a.detail ? el('pre', {}, a.detail) : null,
      el('div', { className: 'actions' }, yes, no));
    return box;
  }

  // #tasks
  async function viewTasks(view, _arg, live) {
    view.append(el('h1', {}, 'Tasks'));
    const running = await api('GET', '/api/running');
    const schedules = await api('GET', '/api/schedules');
    if (!live()) return;
    const chats = running.tasks || [];
    const section = el('section', { 'aria-labelledby': 'h-chat-tasks' },
      el('h2', { id: 'h-chat-tasks' }, 'Background tasks'));
    view.append(section);
    if (!chats.length) section.append(note('No task is running.'));
    for (const chat of chats) {
      const doc = await api('GET', `/api/sessions/${seg(chat)}/tasks`);
      if (!live()) return;
      const open = (doc.tasks || []).filter((t) => t.status === 'queued' || t.status === 'running');
      const stopAll = button('Stop all', null, { className: 'quiet' });
      stopAll.addEventListener('click', action(stopAll, async () => {
        await api('POST', `/api/sessions/${seg(chat)}/tasks/stop`, {});
        route();
      }));
      section.append(
        el('div', { className: 'bar' },
          el('h3', {}, 'Chat ', el('a', { href: `#c/${encodeURIComponent(chat)}` }, chat)), stopAll),
        el('ul', { className: 'list' }, open.map((t) => {
          const drop = button('Drop', null, { className: 'quiet' });
          drop.addEventListener('click', action(drop, async () => {
            await api('POST', `/api/sessions/${seg(chat)}/tasks/${seg(t.id)}/drop`, {});
            route();
          }));
          return el('li', { className: 'task' },
            el('div', {},
              el('span', { className: 'title' }, t.brief),
              el('span', { className: 'age' }, `${t.status}${t.progress ? ' · ' + t.progress : ''}`)),
            (t.approvals || []).map((a) => approvalNode(a, null)),
            drop);
        })));
    }

    const list = schedules.schedules || [];
    const sched = el('section', { 'aria-labelledby': 'h-schedules' },
      el('h2', { id: 'h-schedules' }, 'Reminders and schedules'));
    view.append(sched);
    if (!list.length) sched.append(note('Nothing is scheduled.'));
    sched.append(el('ul', { className: 'list' }, list.map((s) => {
      const rm = button('Remove', null, { className: 'quiet' });
      rm.addEventListener('click', action(rm, async () => {
        await api('DELETE', `/api/schedules/${seg(s.id)}`);
        route();
      }));
      return el('li', { className: 'task' },
        el('div', {},
          el('span', { className: 'title' }, s.message),
          el('span', { className: 'age' }, s.text || s.cron || ''),
          s.last_error ? el('span', { className: 'error' }, s.last_error) : null),
        rm);
    })));
  }

  // #files/PATH: the work folder; downloads by the file route, uploads by the upload route.
  async function viewFiles(view, path, live) {
    const parts = path.split('/').filter((p) => p && p !== '.' && p !== '..');
    const crumbs = el('nav', { className: 'crumbs', 'aria-label': 'Folder' },
      el('a', { href: '#files' }, 'work'));
    parts.forEach((p, i) => crumbs.append(' / ',
      el('a', { href: '#files/' + parts.slice(0, i + 1).map(encodeURIComponent).join('/') }, p)));
    const input = el('input', { type: 'file', id: 'upload', multiple: true });
    const status = el('p', { className: 'note', role: 'status' });
    input.addEventListener('change', async () => {
      for (const file of input.files) {
        if (file.size > MAX_UPLOAD) {
          status.textContent = `${file.name} is over 10 MB: files up to 10 MB can be uploaded.`;
          continue;
        }
        status.textContent = `Uploading ${file.name}…`;
        try {
          const data = await base64(file);
          const doc = await api('POST', '/api/upload', { name: file.name, data });
          status.textContent = `Uploaded ${doc.path} (${doc.bytes} bytes).`;
        } catch (e) {
          status.textContent = `${file.name}: ${e.message}`;
        }
      }
      input.value = '';
      if (live()) refresh();
    });
    const listing = el('ul', { className: 'list files' });
    view.append(
      el('h1', {}, 'Files'), crumbs,
      el('div', { className: 'upload' }, el('label', { htmlFor: 'upload' }, 'Upload (into uploads/, up to 10 MB)'), input),
      status, listing);

    const refresh = async () => {
      const doc = await api('GET', `/api/files?path=${seg(parts.join('/'))}`);
      if (!live()) return;
      clear(listing);
      const rows = (doc.entries || []).slice();
      // Folders first, each group in the server's order (by name).
      rows.sort((a, b) => (a.type === 'dir') === (b.type === 'dir') ? 0 : a.type === 'dir' ? -1 : 1);
      if (!rows.length) listing.append(el('li', {}, note('This folder is empty.')));
      for (const r of rows) {
        const href = [...parts, r.name].map(encodeURIComponent).join('/');
        let item;
        if (r.type === 'dir') item = el('a', { href: '#files/' + href }, r.name + '/');
        else if (r.type === 'file') item = el('a', { href: '/files/work/' + href, download: r.name }, r.name);
        else item = el('span', {}, r.name);
        listing.append(el('li', {}, item,
          el('span', { className: 'age' }, r.type === 'dir' ? 'folder' : r.type === 'file' ? size(r.bytes) : 'link or other')));
      }
      if (doc.cut) listing.append(el('li', {}, note('Only the first entries are listed.')));
    };
    await refresh();
  }

  function size(n) {
    if (n < 1000) return `${n} B`;
    if (n < 1e6) return `${(n / 1e3).toFixed(1)} kB`;
    return `${(n / 1e6).toFixed(1)} MB`;
  }

  function base64(file) {
    return new Promise((resolve, reject) => {
      const r = new FileReader();
      r.onload = () => resolve(String(r.result).replace(/^data:[^,]*,/, ''));
      r.onerror = () => reject(new Error('cannot read ' + file.name));
      r.readAsDataURL(file);
    });
  }

  // #settings
  async function viewSettings(view, _arg, live) {
    const doc = await api('GET', '/api/settings');
    if (!live()) return;
    view.append(el('h1', {}, 'Settings'));
    const redraw = () => route();

    // The model.
    const active = doc.active || [];
    view.append(el('section', {},
      el('h2', {}, 'Model'),
      note(active.length ? `In use: ${active.join(', ')}` : 'No language model is set up: the built-in brain answers, if it is on.'),
      el('ul', { className: 'list' }, (doc.providers || []).map((p) =>
        el('li', {}, el('span', { className: 'title' }, p.model ? `${p.name} · ${p.model}` : p.name),
          el('span', { className: 'age' }, p.has_key ? (p.enabled ? 'key set, on' : 'key set') : `needs ${p.key_env}`))))));

    // Tool switches: the ones on, and the ones switched off in the config.
    const on = new Set(doc.tools || []);
    const names = [...new Set([...(doc.tools || []), ...Object.keys((doc.config && doc.config.tools) || {})])];
    const tools = el('section', {}, el('h2', {}, 'Tools'));
    for (const name of names) {
      const id = 'tool-' + name.replace(/[^\w-]/g, '_');
      const box = el('input', { type: 'checkbox', id, checked: on.has(name) });
      box.addEventListener('change', async () => {
        box.disabled = true;
        try {
          await api('POST', '/api/settings', { tools: { [name]: box.checked } });
        } catch (e) {
          box.checked = !box.checked;
          tools.append(note(e.message, 'error'));
        } finally {
          box.disabled = false;
        }
      });
      tools.append(el('div', { className: 'switch' }, box, el('label', { htmlFor: id }, name)));
    }
    view.append(tools);

    // Keys: names only; a value goes in and is never shown back.
    const keyName = el('input', { id: 'key-name', required: true, pattern: '[A-Z][A-Z0-9_]*', autocomplete: 'off', placeholder: 'OPENROUTER_API_KEY' });
    const keyValue = el('input', { id: 'key-value', type: 'password', required: true, autocomplete: 'off' });
    const keySave = el('button', { type: 'submit' }, 'Save key');
    const keyForm = el('form', { className: 'form' },
      el('label', { htmlFor: 'key-name' }, 'Name'), keyName,
      el('label', { htmlFor: 'key-value' }, 'Key'), keyValue, keySave);
    keyForm.addEventListener('submit', action(keySave, async () => {
      const value = keyValue.value;
      keyValue.value = '';
      await api('POST', '/api/keys', { set: { [keyName.value.trim()]: value } });
      redraw();
    }));
    view.append(el('section', {}, el('h2', {}, 'Keys'),
      el('ul', { className: 'list' }, Object.keys(doc.keys || {}).map((k) => {
        const rm = button('Remove', null, { className: 'quiet' });
        rm.addEventListener('click', action(rm, async () => {
          await api('POST', '/api/keys', { unset: [k] });
          redraw();
        }));
        return el('li', { className: 'key' }, el('span', { className: 'title' }, k), el('span', { className: 'age' }, 'set'), rm);
      })),
      keyForm));

    // Skills.
    const skillName = el('input', { id: 'skill-name', required: true, pattern: '[a-z0-9-]{1,64}', autocomplete: 'off' });
    const skillText = el('textarea', { id: 'skill-text', required: true, rows: 4, maxLength: 16000 });
    const skillSave = el('button', { type: 'submit' }, 'Add skill');
    const skillForm = el('form', { className: 'form' },
      el('label', { htmlFor: 'skill-name' }, 'Name'), skillName,
      el('label', { htmlFor: 'skill-text' }, 'Skill (Markdown)'), skillText, skillSave);
    skillForm.addEventListener('submit', action(skillSave, async () => {
      await api('POST', '/api/skills', { name: skillName.value.trim(), content: skillText.value });
      redraw();
    }));
    view.append(el('section', {}, el('h2', {}, 'Skills'),
      el('ul', { className: 'list' }, (doc.skills || []).map((s) => {
        const mine = s.source !== 'built-in' && s.source !== 'builtin';
        const rm = mine ? button('Remove', null, { className: 'quiet' }) : null;
        if (rm) rm.addEventListener('click', action(rm, async () => {
          await api('DELETE', `/api/skills/${seg(s.name)}`);
          redraw();
        }));
        return el('li', {}, el('div', {}, el('span', { className: 'title' }, s.name),
          el('span', { className: 'age' }, s.summary || '')), rm);
      })),
      skillForm));

    // Connectors.
    const f = {
      name: el('input', { id: 'mcp-name', required: true, autocomplete: 'off', pattern: '[A-Za-z0-9][A-Za-z0-9_.\\-]{0,31}' }),
      url: el('input', { id: 'mcp-url', type: 'url', required: true, placeholder: 'https://…/mcp' }),
      token: el('input', { id: 'mcp-token', type: 'password', autocomplete: 'off' }),
      auto: el('input', { id: 'mcp-auto', type: 'checkbox' }),
      oauth: el('input', { id: 'mcp-oauth', type: 'checkbox' }),
    };
    const mcpSave = el('button', { type: 'submit' }, 'Add connector');
    const mcpForm = el('form', { className: 'form' },
      el('label', { htmlFor: 'mcp-name' }, 'Name'), f.name,
      el('label', { htmlFor: 'mcp-url' }, 'Address'), f.url,
      el('label', { htmlFor: 'mcp-token' }, 'Token (optional)'), f.token,
      el('div', { className: 'switch' }, f.auto, el('label', { htmlFor: 'mcp-auto' }, 'Run its tools without asking')),
      el('div', { className: 'switch' }, f.oauth, el('label', { htmlFor: 'mcp-oauth' }, 'Sign in with OAuth')),
      mcpSave);
    mcpForm.addEventListener('submit', action(mcpSave, async () => {
      const body = { name: f.name.value.trim(), url: f.url.value.trim(), approve: f.auto.checked ? 'auto' : 'ask', oauth: f.oauth.checked };
      if (f.token.value) body.key = f.token.value;
      f.token.value = '';
      await api('POST', '/api/mcp', body);
      redraw();
    }));
    view.append(el('section', {}, el('h2', {}, 'Connectors'),
      el('ul', { className: 'list' }, (doc.mcp || []).map((c) => {
        const rm = button('Remove', null, { className: 'quiet' });
        rm.addEventListener('click', action(rm, async () => {
          await api('DELETE', `/api/mcp/${seg(c.name)}`);
          redraw();
        }));
        let signin = null;
        if (c.oauth && !c.signed_in) {
          signin = button('Sign in');
          signin.addEventListener('click', action(signin, async () => {
            const answer = await api('POST', `/api/mcp/${seg(c.name)}/signin`, {});
            if (!/^https?:\/\//i.test(answer.url || '')) throw new Error('no sign-in address came back');
            location.assign(answer.url);
          }));
        }
        const state = c.error ? c.error
          : c.state === 'connected' ? `connected · ${c.tools} tools`
          : c.state === 'not_signed_in' ? 'needs sign-in'
          : c.state === 'connecting' ? 'connecting…' : c.state || '';
        return el('li', { className: 'connector' },
          el('div', {},
            el('span', { className: 'title' }, c.name),
            el('span', { className: 'age' }, c.url),
            el('span', { className: c.error ? 'error' : 'age' }, state),
            (c.tool_names || []).length ? el('span', { className: 'age' }, c.tool_names.join(', ')) : null),
          el('div', { className: 'actions' }, signin, rm));
      })),
      mcpForm));
  }

  // ---- start -----------------------------------------------------------------------------

  (async () => {
    try {
      signedIn(await api('GET', '/api/web/session'));
    } catch (_) {
      signedOut();
    }
  })();
})();
