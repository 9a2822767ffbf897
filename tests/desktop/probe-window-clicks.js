// The window-clicks test's probe, in every window's page, after probe-prelude.js and
// probe-lines.js. Each page reports its state as lines "probe: <label>: <what> <value>"
// whenever a value changes, and where each control the test presses lies on the screen. The
// overlay's page signs in with the credentials put before it and, on each answer hotkey
// (Ctrl+Alt+2, which asks nothing while no session runs), plays the service's answer events:
// the answer opens at once and its text follows two seconds later, so that the window shows
// the new, still empty answer for that long.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { report, pause } = window.__kwProbe({ labelled: true });
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];

  const { watch, place, poll, signIn } = window.__kwProbeLines(report);

  if (label === 'overlay') {
    const { email, password } = window.__kwWindowClicksCredentials;
    watch('view', () => ($('.login') ? 'login' : $('.pill') ? 'toolbar' : null));
    watch('menus', () => ($('.pill') ? $$('.mo__menu').length ? 'mode' : 'none' : null));
    watch('task mode', () => ($('.pill__mode') ? $('.pill__mode').textContent.trim() : null));
    place('answer toggle', '.pill__chat');
    place('gear', '.pill__settings');
    place('mode button', '.pill__mode');
    place('last mode', () => $$('.mo__item').at(-1));

    let answers = 0;
    const markdown = (n) =>
      [`## Answer ${n}`, '', ...Array.from({ length: 14 }, (_, i) => `- point ${i + 1} of answer ${n}: ${'words '.repeat(12)}`)].join('\n');
    kw.event.listen('hotkey', async ({ payload }) => {
      if (payload !== 'answer') return;
      const n = ++answers;
      await kw.event.emit('answer-open', null);
      await kw.event.emit('answer-heard', `Question ${n}`);
      await pause(2000);
      for (const line of markdown(n).split('\n')) await kw.event.emit('answer-token', `${line}\n`);
      await kw.event.emit('answer-done', null);
    });

    window.addEventListener('load', () => signIn(email, password));
  } else if (label === 'answer') {
    // The card: "hidden", "empty", "streaming <position>/<total>" or "<position>/<total>".
    watch('card', () => {
      if (!$('.answer-card')) return 'hidden';
      if ($('.answer__empty')) return 'empty';
      const count = $('.answer__nav-num')?.textContent.trim() ?? '?';
      return $('.answer__footer') ? `streaming ${count}` : count;
    });
    place('close', () => $$('.answer__nav-right .answer__nav-close:not(.answer__delete)').at(-1));
    place('delete', '.answer__delete');
    place('prev', '.answer__nav-arrow');
    // The navigation bar between its buttons, where a press drags the window.
    place('drag', '.answer__nav-keys');
  } else if (label === 'settings') {
    // The profile: "unread" while none is shown, else the stack it shows; the directions menu.
    watch('profile', () => ($('.settings__stack') ? `stack "${$('.settings__stack').value}"` : 'unread'));
    watch('menu', () => ($('.ms__menu') ? 'open' : 'closed'));
    place('close', '.settings__head .answer__nav-close');
    place('drag', '.settings__title');
    place('stack', '.settings__stack');
    place('directions', '.ms__trigger');
  }

  window.addEventListener('load', poll);
})();
