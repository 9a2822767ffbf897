// The failed-update test's probe, in the overlay's page. It reports where the test is to
// type and click, and the update banner each time it changes: title | hint | buttons.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const { report, pause, until, centre, text, reportSignInFields } = window.__kwProbe();
  const bannerText = (b) =>
    b ? [b.querySelector('.banner__title'), b.querySelector('.banner__hint')].map(text).join(' | ') +
        ' | ' + [...b.querySelectorAll('button')].map(text).join(' ') : 'none';

  async function run() {
    if (!(await reportSignInFields(() => pause(1000)))) return;
    if (!(await until(() => document.querySelector('.pill')))) return report('no toolbar');
    let last = null;
    for (;;) {
      const banner = document.querySelector('.banner--update');
      const now = bannerText(banner);
      if (now !== last) {
        last = now;
        await pause(500);  // the overlay has fitted itself to the banner
        // After a click the overlay keeps the toolbar's place, with space above it, until the
        // double-click interval is over; the places reported are those after it.
        await until(() => !document.querySelector('.overlay-top')?.style.marginTop);
        if (banner?.querySelector('.banner__fix')) await report(`restart at ${centre(banner.querySelector('.banner__fix'))}`);
        if (banner) await report(`close at ${centre(banner.querySelector('.banner__close'))}`);
        await report(`quit at ${centre(document.querySelector('.pill__quit'))}`);
        await report(`update banner ${now}`);
      }
      await pause(100);
    }
  }

  window.addEventListener('load', run);
})();
