// The probe of the settings test against a service that cannot read the account: where to
// type and click in the overlay, and what the settings panel shows once the overlay opened it.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const report = (msg) => kw.invoke('debug_log', { msg: `probe: ${label}: ${msg}` });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms = 30000) => {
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
  const text = (el) => (el ? el.textContent.trim().replace(/\s+/g, ' ') : 'none');

  async function overlay() {
    const email = await until(() => document.querySelector('.login input[type=email]'));
    if (!email) return report('no sign-in form');
    await pause(500);
    await report(`email at ${centre(email)}`);
    await report(`password at ${centre(document.querySelector('.login input[type=password]'))}`);
    const pill = await until(() => document.querySelector('.pill'));
    if (!pill) return report('no toolbar');
    await pause(500);
    await report(`gear at ${centre(pill.querySelector('.pill__settings'))}`);
    await report(`quit at ${centre(pill.querySelector('.pill__quit'))}`);
  }

  async function settings() {
    await kw.event.listen('kw:settings-open', async () => {
      // The panel opens on what it reads anew: what it showed before goes first. Every attempt
      // to read the profile has failed once the panel offers to try again.
      await pause(0);
      await until(() => document.querySelector('.settings__retry'), 20000);
      await report(`profile ${text(document.querySelector('.settings__profile .panel'))}`);
      await report(`save ${document.querySelector('.settings__save') ? 'offered' : 'none'}`);
      await report(`balance ${text(document.querySelector('.panel__value--group'))}`);
    });
  }

  window.addEventListener('load', () => {
    if (label === 'overlay') overlay();
    else if (label === 'settings') settings();
  });
})();
