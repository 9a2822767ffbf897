// The probe of the tests without a reachable keyring, in the overlay's page: where to type
// and click, when the toolbar comes, and what its notice of the sign-in says.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const report = (msg) => kw.invoke('debug_log', { msg: `probe: overlay: ${msg}` });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms = 90000) => {
    for (const end = Date.now() + ms; Date.now() < end; await pause(100)) {
      const found = test();
      if (found) return found;
    }
    return null;
  };
  const centre = (el) => {
    const r = el.getBoundingClientRect();
    return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
  };
  const text = (el) => el.textContent.trim().replace(/\s+/g, ' ');

  window.addEventListener('load', async () => {
    const email = await until(() => document.querySelector('.login input[type=email]'));
    if (!email) return report('no sign-in form');
    await pause(500);
    await report(`email at ${centre(email)}`);
    await report(`password at ${centre(document.querySelector('.login input[type=password]'))}`);
    await report(`close at ${centre(document.querySelector('.login__close'))}`);
    const pill = await until(() => document.querySelector('.pill'));
    if (!pill) return report('no toolbar');
    const banner = await until(() => document.querySelector('.banner--keyring'), 3000);
    await report(`keyring notice ${banner ? `${text(banner.querySelector('.banner__title'))} | ${text(banner.querySelector('.banner__hint'))}` : 'none'}`);
    await report(`notices ${document.querySelectorAll('.banner--keyring').length}`);
    await pause(500);
    await report(`quit at ${centre(pill.querySelector('.pill__quit'))}`);
  });
})();
