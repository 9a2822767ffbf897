// The repaint test's probe, in every window's page. The overlay's page walks the views through
// changes that repaint parts of the windows: a refused sign-in that re-lays the form, a
// direction chosen over the settings' placeholder and the other interface language, a queued
// screen, an answer with its screen, scrolled down with the hotkeys and up with the wheel, a
// passage of it explained, a new answer streamed to its end in its place, an update banner
// shown and closed (in the first walk), and the sign-out. It plays the service's and the
// updater's events itself; the keys, the wheel and the click are the test's, sent as a
// person's are: the page asks for them with a line "do <what>" and waits for the test's
// Ctrl+Alt+Shift+] (answer-nav "next", which does nothing while the newest answer is shown).
// At each checkpoint it reports the windows to look at and waits for the same key; the pages
// then resize their windows by a pixel and back, so that the web view renders the same state
// afresh, report, and wait again. window.__kwRepaintPlan names the walk: "transitions"
// (without a compositor, with one started meanwhile, without again) or "composited" (a
// compositor ran before the program started).
// The other pages do what the overlay's page asks of them with the page event "kw:repaint".
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { email, password } = window.__kwRepaintCredentials;
  const plan = window.__kwRepaintPlan;
  const probe = window.__kwProbe({ labelled: true, every: 50 });
  const { report, centre, text, submitSignIn } = probe;
  // A walk that waits in vain stops there.
  const until = async (test, ms = 30000) => {
    const found = await probe.until(test, ms);
    if (!found) throw new Error(`timed out waiting for ${test}`);
    return found;
  };
  const $ = (selector) => document.querySelector(selector);
  // Two animation frames: the changes made so far have been rendered.
  const rendered = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // The answer's scroll position once it has not moved for half a second (a smooth scroll has
  // ended), after it left `from`.
  async function scrolledFrom(from) {
    const body = $('.answer__body');
    await until(() => body.scrollTop !== from, 10000);
    let last = body.scrollTop;
    let since = Date.now();
    await until(() => {
      if (body.scrollTop !== last) [last, since] = [body.scrollTop, Date.now()];
      return Date.now() - since >= 500;
    });
    await rendered();
    return body.scrollTop;
  }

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

  // What a page does when the overlay's page asks (the overlay's page does its own); a task may
  // answer a text.
  let scrollStart = 0;
  const tasks = {
    settle: async () => {
      document.activeElement?.blur();
      // After a click the overlay keeps the toolbar's place, with space above it, until the
      // double-click interval is over; the window is looked at once it has followed.
      await until(() => !$('.overlay-top')?.style.marginTop);
      await rendered();
    },
    'render-afresh': renderAfresh,
    // Settings: a direction toggled over the placeholder, and the other interface language.
    'change-settings': async () => {
      await until(() => text($('.settings__account .panel__value')) === email);
      // The profile's controls come once the profile has been read.
      (await until(() => $('.ms__trigger'))).click();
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
    // Answer: where the test is to turn the wheel, and, once the test scrolled, the end of the
    // scroll, which must have gone the named way from where the body stood when asked where.
    'answer-at': async () => {
      const body = $('.answer__body');
      scrollStart = body.scrollTop;
      return centre(body);
    },
    'await-scrolled-down': async () => {
      const top = await scrolledFrom(scrollStart);
      if (!(top > scrollStart)) throw new Error(`the answer scrolled up from ${scrollStart} to ${top}`);
    },
    'await-scrolled-up': async () => {
      const top = await scrolledFrom(scrollStart);
      if (!(top < scrollStart)) throw new Error(`the answer scrolled down from ${scrollStart} to ${top}`);
    },
    // A word selected, which offers the explanation button, and explained.
    explain: async () => {
      const word = $('.answer__body li').firstChild;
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
      let value = null;
      try {
        value = (await tasks[payload.task]()) ?? null;
      } catch (e) {
        outcome = `failed: ${e.message ?? e}`;
      }
      kw.event.emit('kw:repaint-done', { from: label, task: payload.task, outcome, value });
    });
    window.addEventListener('load', () => report('listening'));
    return;
  }

  // The overlay's page: asks a page for a task and waits until it is done.
  const waiting = new Map();
  kw.event.listen('kw:repaint-done', ({ payload }) => {
    const key = `${payload.from} ${payload.task}`;
    waiting.get(key)?.(payload);
    waiting.delete(key);
  });
  async function ask(page, task) {
    if (page === 'overlay') return tasks[task]();
    const done = new Promise((resolve) => waiting.set(`${page} ${task}`, resolve));
    await kw.event.emit('kw:repaint', { to: page, task });
    const { outcome, value } = await done;
    if (outcome !== 'done') throw new Error(`${page} ${task} ${outcome}`);
    return value;
  }

  // The test's go-ahead: each Ctrl+Alt+Shift+].
  let goes = 0;
  let taken = 0;
  kw.event.listen('answer-nav', ({ payload }) => {
    if (payload === 'next') goes++;
  });
  const goAhead = () => until(() => goes > taken, 120000).then(() => taken++);

  // The test does `what` as a person would, and says when it has.
  async function testDoes(what) {
    await report(`do ${what}`);
    await goAhead();
  }

  async function checkpoint(name, pages) {
    for (const page of pages) await ask(page, 'settle');
    await report(`checkpoint ${name}: ${pages.join(' ')}`);
    await goAhead();
    for (const page of pages) await ask(page, 'render-afresh');
    await report(`afresh ${name}`);
    await goAhead();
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

  // The answer streamed, scrolled down with the hotkeys, up with the wheel, a passage
  // explained, then replaced by a new one streamed to its end.
  async function answerRoad(n) {
    await kw.event.emit('shot-added', { id: n, index: 1, thumb: picture(240, 150, `shot ${n}`) });
    await answer(`${n}a`, true);
    await ask('answer', 'answer-at');
    await testDoes('scroll down');
    await ask('answer', 'await-scrolled-down');
    await checkpoint(`${n} answer scrolled`, ['overlay', 'answer']);

    const body = await ask('answer', 'answer-at');
    await testDoes(`wheel up ${body}`);
    await ask('answer', 'await-scrolled-up');
    await checkpoint(`${n} answer wheeled`, ['answer']);

    await ask('answer', 'explain');
    await checkpoint(`${n} answer explained`, ['answer']);

    await answer(`${n}b`, false);
    await checkpoint(`${n} answer replaced`, ['answer']);
    await ask('answer', 'hide-answer');
    await kw.event.emit('shots-cleared', null);
  }

  // An update announced, whose banner the test closes.
  async function bannerRoad(n) {
    await kw.event.emit('update-ready', `9.9.${n}`);
    const close = await until(() => $('.banner--update .banner__close'));
    await rendered();
    await checkpoint(`${n} banner shown`, ['overlay']);
    await testDoes(`click ${centre(close)}`);
    await until(() => !$('.banner--update'));
    await rendered();
    await checkpoint(`${n} banner closed`, ['overlay']);
  }

  async function walk(n) {
    await until(() => $('.login'));
    await rendered();
    await submitSignIn(email, `${password}-wrong`);
    await until(() => $('.login__error'));
    await checkpoint(`${n} sign-in refused`, ['overlay']);

    await submitSignIn(email, password);
    const gear = await until(() => $('.pill__settings'));
    await rendered();
    gear.click();
    await ask('settings', 'change-settings');
    await checkpoint(`${n} settings changed`, ['overlay', 'settings']);

    await ask('settings', 'close-settings');
    await rendered();
    await answerRoad(n);
    if (n === 1) await bannerRoad(n);

    $('.pill__settings').click();
    await ask('settings', 'sign-out');
    await until(() => $('.login'));
    await report(`walk ${n} done`);
    await goAhead();
  }

  // With a compositor from the start: the answer and the banner.
  async function compositedWalk() {
    await until(() => $('.login'));
    await submitSignIn(email, password);
    await until(() => $('.pill__settings'));
    await rendered();
    await answerRoad(1);
    await bannerRoad(1);
  }

  window.addEventListener('load', async () => {
    try {
      await report(`listening, opaque background ${getComputedStyle(document.documentElement).getPropertyValue('--bg-solid').trim()}`);
      if (plan === 'composited') {
        await compositedWalk();
      } else {
        await walk(1);
        await walk(2);
        await until(() => $('.login'));
        await submitSignIn(email, `${password}-wrong`);
        await until(() => $('.login__error'));
        await checkpoint('3 sign-in refused', ['overlay']);
      }
      await report('finished');
    } catch (e) {
      await report(`failed: ${e.message ?? e}`);
    }
  });
})();
