// The repaint test's probe, in every window's page. The overlay's page walks the views through
// changes that repaint parts of the windows: a refused sign-in that re-lays the form, a
// direction chosen over the settings' placeholder and the other interface language, a queued
// screen, an answer with its screen that is scrolled and then replaced by a new one, and the
// sign-out. It plays the service's answer events itself. At each checkpoint it reports the
// windows to look at and waits for the test's Ctrl+Alt+Shift+] (answer-nav "next", which does
// nothing while the newest answer is shown); the pages then resize their windows by a pixel
// and back, so that the web view renders the same state afresh, report, and wait again.
// The other pages do what the overlay's page asks of them with the page event "kw:repaint".
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { email, password } = window.__kwRepaintCredentials;
  const report = (msg) => kw.invoke('debug_log', { msg: `probe: ${label}: ${msg}` });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms = 30000) => {
    for (const end = Date.now() + ms; Date.now() < end; await pause(50)) {
      const found = test();
      if (found) return found;
    }
    throw new Error(`timed out waiting for ${test}`);
  };
  const $ = (selector) => document.querySelector(selector);
  const text = (el) => (el ? el.textContent.trim().replace(/\s+/g, ' ') : '');
  // Two animation frames: the changes made so far have been rendered.
  const rendered = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));

  // The window system's reports of this window's size.
  let reported = null;
  kw.currentWindow().onResized((size) => (reported = size));
  async function renderAfresh() {
    const me = kw.currentWindow();
    const [size, scale] = await Promise.all([me.outerSize(), me.scaleFactor()]);
    const width = Math.round(size.width / scale);
    const height = Math.round(size.height / scale);
    for (const w of [width + 1, width]) {
      await me.setSize({ width: w, height });
      await until(() => reported && reported.width === Math.round(w * scale) && reported.height === size.height);
    }
    await rendered();
  }

  // What a page does when the overlay's page asks (the overlay's page does its own).
  const tasks = {
    settle: async () => {
      document.activeElement?.blur();
      await rendered();
    },
    'render-afresh': renderAfresh,
    // Settings: a direction toggled over the placeholder, and the other interface language.
    'change-settings': async () => {
      await until(() => text($('.settings__account .panel__value')) === email);
      $('.ms__trigger').click();
      const item = await until(() => [...document.querySelectorAll('.ms__item')].find((b) => text(b).includes('Backend')));
      await rendered();
      item.click();
      await rendered();
      $('.ms__trigger').click();
      await until(() => !$('.ms__menu'));
      await rendered();
      const title = text($('.settings__title'));
      [...document.querySelectorAll('.settings__locale .segmented__item')].find((b) => !b.classList.contains('active')).click();
      await until(() => text($('.settings__title')) !== title);
    },
    'close-settings': async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
    'sign-out': async () => $('.settings__account .btn-chip--danger').click(),
    // Answer: the screen shown, then the text; scrolled down step by step.
    'await-screen': () => until(() => $('.answer__screenshot-img')?.complete).then(rendered),
    'await-answer': async () => {
      await until(() => !$('.answer__footer') && $('.answer__body pre'));
      await rendered();
    },
    'scroll-answer': async () => {
      const body = $('.answer__body');
      for (let i = 0; i < 3; i++) {
        const top = body.scrollTop;
        body.scrollBy({ top: 140 });
        await until(() => body.scrollTop !== top);
        await rendered();
      }
      // A word selected, which offers the explanation button, and explained.
      const word = body.querySelector('li').firstChild;
      document.getSelection().setBaseAndExtent(word, 0, word, 4);
      await until(() => $('.answer__showmore'));
      await rendered();
      window.dispatchEvent(new Event('kw:explain'));
      await until(() => !$('.answer__showmore') && $('.explain__body p') && !$('.explain .answer__streaming'));
      await rendered();
    },
    'hide-answer': async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
  };

  if (label !== 'overlay') {
    kw.event.listen('kw:repaint', async ({ payload }) => {
      if (payload.to !== label) return;
      let outcome = 'done';
      try {
        await tasks[payload.task]();
      } catch (e) {
        outcome = `failed: ${e.message ?? e}`;
      }
      kw.event.emit('kw:repaint-done', { from: label, task: payload.task, outcome });
    });
    window.addEventListener('load', () => report('listening'));
    return;
  }

  // The overlay's page: asks a page for a task and waits until it is done.
  const waiting = new Map();
  kw.event.listen('kw:repaint-done', ({ payload }) => {
    const key = `${payload.from} ${payload.task}`;
    waiting.get(key)?.(payload.outcome);
    waiting.delete(key);
  });
  async function ask(page, task) {
    if (page === 'overlay') return tasks[task]();
    const outcome = new Promise((resolve) => waiting.set(`${page} ${task}`, resolve));
    await kw.event.emit('kw:repaint', { to: page, task });
    const result = await outcome;
    if (result !== 'done') throw new Error(`${page} ${task} ${result}`);
  }

  // The test's go-ahead: each Ctrl+Alt+Shift+].
  let goes = 0;
  let taken = 0;
  kw.event.listen('answer-nav', ({ payload }) => {
    if (payload === 'next') goes++;
  });
  const goAhead = () => until(() => goes > taken, 120000).then(() => taken++);

  async function checkpoint(name, pages) {
    for (const page of pages) await ask(page, 'settle');
    await report(`checkpoint ${name}: ${pages.join(' ')}`);
    await goAhead();
    for (const page of pages) await ask(page, 'render-afresh');
    await report(`afresh ${name}`);
    await goAhead();
  }

  const fill = (selector, value) => {
    const input = $(selector);
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  async function signIn(secret) {
    fill('.login input[type=email]', email);
    fill('.login input[type=password]', secret);
    $('.login__form').requestSubmit();
  }

  // Pictures for the queued screen and the screen being solved.
  function picture(width, height, caption) {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    g.fillStyle = '#2d5b8c';
    g.fillRect(0, 0, width, height);
    g.fillStyle = '#ffffff';
    g.font = `${Math.round(height / 6)}px sans-serif`;
    g.fillText(caption, width / 10, height / 2);
    return canvas.toDataURL('image/png');
  }
  const answerText = (n) =>
    `## Answer ${n}\n\nSort the numbers once, then walk inwards from both ends of the list:\n\n` +
    Array.from({ length: 24 }, (_, i) => `- step ${i + 1} of answer ${n}, with a few more words to wrap the line;`).join('\n') +
    '\n\n```python\ndef pair_with_sum(values, target):\n    low, high = 0, len(values) - 1\n    while low < high:\n' +
    '        total = values[low] + values[high]\n        if total == target:\n            return low, high\n' +
    '        low, high = (low + 1, high) if total < target else (low, high - 1)\n```\n\n' +
    'A hash set gives linear time instead, at the cost of memory.\n';
  async function answer(n, withScreen) {
    await kw.event.emit('answer-open', null);
    if (withScreen) {
      await kw.event.emit('answer-screenshot', picture(800, 500, `screen ${n}`).replace(/^data:image\/png;base64,/, ''));
      await ask('answer', 'await-screen');
    }
    const words = answerText(n).split(/(?<=\s)/);
    for (let i = 0; i < words.length; i += 6) await kw.event.emit('answer-token', words.slice(i, i + 6).join(''));
    await kw.event.emit('answer-done', null);
    await ask('answer', 'await-answer');
  }

  async function walk(n) {
    await until(() => $('.login'));
    await rendered();
    await signIn(`${password}-wrong`);
    await until(() => $('.login__error'));
    await checkpoint(`${n} sign-in refused`, ['overlay']);

    await signIn(password);
    const gear = await until(() => $('.pill__settings'));
    await rendered();
    gear.click();
    await ask('settings', 'change-settings');
    await checkpoint(`${n} settings changed`, ['overlay', 'settings']);

    await ask('settings', 'close-settings');
    await rendered();
    await kw.event.emit('shot-added', { id: n, index: 1, thumb: picture(240, 150, `shot ${n}`) });
    await answer(`${n}a`, true);
    await ask('answer', 'scroll-answer');
    await checkpoint(`${n} answer scrolled`, ['overlay', 'answer']);

    await answer(`${n}b`, false);
    await checkpoint(`${n} answer replaced`, ['answer']);

    await ask('answer', 'hide-answer');
    await kw.event.emit('shots-cleared', null);
    $('.pill__settings').click();
    await ask('settings', 'sign-out');
    await until(() => $('.login'));
    await report(`walk ${n} done`);
    await goAhead();
  }

  window.addEventListener('load', async () => {
    try {
      await report(`listening, opaque background ${getComputedStyle(document.documentElement).getPropertyValue('--bg-solid').trim()}`);
      await walk(1);
      await walk(2);
      await until(() => $('.login'));
      await signIn(`${password}-wrong`);
      await until(() => $('.login__error'));
      await checkpoint('3 sign-in refused', ['overlay']);
      await report('finished');
    } catch (e) {
      await report(`failed: ${e.message ?? e}`);
    }
  });
})();
