// The double-click test's probe, in the overlay's page. It signs in with the credentials put
// before it, reports the overlay's state as lines "probe: <what> <value>" whenever a value
// changes (the banners shown, listening, the task mode, the queued screens, the menus, what
// the page shows as hovered) and where each control the test presses lies on the screen, once
// it has stayed there for half a second. On each answer-nav "next" (the test's
// Ctrl+Alt+Shift+]) it plays the service's next update-ready event.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const { email, password } = window.__kwDoubleClickCredentials;
  const { report } = window.__kwProbe();
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => [...document.querySelectorAll(selector)];

  let updates = 0;
  kw.event.listen('answer-nav', ({ payload }) => {
    if (payload === 'next') kw.event.emit('update-ready', `9.9.${++updates}`);
  });

  const { watch, place, poll, signIn } = window.__kwProbeLines(report);

  // An element's own block class: the last one that is no modifier.
  const classOf = (el) => [...el.classList].filter((c) => !c.includes('--')).pop() ?? el.tagName.toLowerCase();
  watch('view', () => ($('.login') ? 'login' : $('.pill') ? 'toolbar' : null));
  watch('banners', () => ($('.pill') ? $$('.banner').map((b) => b.className.match(/banner--(\w+)/)[1]).join(' ') || 'none' : null));
  watch('listening', () => ($('.pill__listen') ? ($('.pill__listen.pill__ind--active') ? 'on' : 'off') : null));
  watch('task mode', () => ($('.pill__mode') ? ($('.pill__mode--on') ? $('.pill__mode').textContent.trim() : 'auto') : null));
  watch('shots', () => ($('.pill') ? $('.pill__add-count')?.textContent.trim() || '0' : null));
  watch('menus', () => ($('.pill') ? $$('.dp__menu, .mo__menu, .st__menu').map(classOf).join(' ') || 'none' : null));
  // The control the page shows as hovered (else the innermost element), with its block.
  watch('hovered', () => {
    const inner = $$(':hover').pop();
    if (!inner) return 'nothing';
    const control = inner.closest('button, [role=button]') ?? inner;
    const block = control.closest('.banner, .pill, .st__menu, .mo__menu, .dp__menu');
    return `${classOf(control)} in ${block ? classOf(block) : 'nothing'}`;
  });
  place('quit', '.pill__quit');
  place('mode button', '.pill__mode');
  place('display button', '.pill__display');
  place('add', '.pill__add');
  place('second mode', () => $$('.mo__item')[1]);
  place('display item', '.dp__item');
  place('first shot drop', '.st__drop');
  place('clear shots', '.st__clear');
  for (const banner of ['perm', 'takeover', 'update']) place(`${banner} close`, `.banner--${banner} .banner__close`);
  place('takeover continue', '.banner--takeover .banner__fix');

  window.addEventListener('load', () => {
    poll();
    signIn(email, password);
  });
})();
