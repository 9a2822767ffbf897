// The views test's probe, in every window's page. It reports where the test is to type and
// click, and what the views show: the toolbar's items in order, the overlay's height, and the
// settings panel with its groups, hotkeys and directions once the overlay has opened it.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { report, pause, until, centre, text, reportSignInFields } = window.__kwProbe({ labelled: true });
  // The element's own block class: the last one that is no modifier.
  const role = (el) => [...el.classList].filter((c) => !c.includes('--')).pop() ?? el.tagName.toLowerCase();
  // A title's own text, without the tip of its help mark.
  const ownText = (el) => [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();

  // The window's size once it has stayed the same for a second.
  const settledSize = async () => {
    let last = '';
    let since = Date.now();
    for (let i = 0; i < 100 && Date.now() - since < 1000; i++) {
      const s = await kw.currentWindow().outerSize();
      const now = `${s.width}x${s.height}`;
      if (now !== last) [last, since] = [now, Date.now()];
      await pause(100);
    }
    return last;
  };

  async function overlay() {
    if (!(await reportSignInFields(settledSize))) return;
    const pill = await until(() => document.querySelector('.pill'));
    if (!pill) return report('no toolbar');
    await report(`toolbar ${[...pill.children].map(role).join(' ')}`);
    await report(`status group ${[...pill.querySelector('.pill__status').children].map(role).join(' ')}`);
    await report(`overlay size ${await settledSize()}`);
    await report(`gear at ${centre(pill.querySelector('.pill__settings'))}`);
    await report(`quit at ${centre(pill.querySelector('.pill__quit'))}`);
  }

  async function settings() {
    await kw.event.listen('kw:settings-open', async () => {
      // The panel opens on what it reads anew: what it showed before goes first.
      await pause(0);
      const value = await until(() => {
        const v = document.querySelector('.ms__value');
        return v && v.textContent.includes(',') ? v : null;
      }, 20000);
      await report(`size ${await settledSize()}`);
      await report(`groups ${[...document.querySelectorAll('.settings__group-title')].map(ownText).join(' | ')}`);
      const hotkeys = [...document.querySelectorAll('.settings__hotkeys .panel__row')];
      await report(`hotkeys ${hotkeys.length}: ${hotkeys.map((row) => text(row.querySelector('.panel__label'))).join(' | ')}`);
      await report(`directions ${value ? text(value) : 'none'}`);
      await report(`account ${text(document.querySelector('.settings__account .panel__value'))}`);
    });
    await report('listening');
  }

  window.addEventListener('load', () => {
    if (label === 'overlay') overlay();
    else if (label === 'settings') settings();
  });
})();
