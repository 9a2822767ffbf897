// The probe of the tests without a reachable keyring, in the overlay's page: where to type
// and click, when the toolbar comes, and what its notice of the sign-in says.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const { report, pause, until, centre, text, reportSignInFields } = window.__kwProbe({ labelled: true });

  window.addEventListener('load', async () => {
    if (!(await reportSignInFields(() => pause(500), 90000))) return;
    await report(`close at ${centre(document.querySelector('.login__close'))}`);
    const pill = await until(() => document.querySelector('.pill'), 90000);
    if (!pill) return report('no toolbar');
    const banner = await until(() => document.querySelector('.banner--keyring'), 3000);
    await report(`keyring notice ${banner ? `${text(banner.querySelector('.banner__title'))} | ${text(banner.querySelector('.banner__hint'))}` : 'none'}`);
    await report(`notices ${document.querySelectorAll('.banner--keyring').length}`);
    await pause(500);
    await report(`quit at ${centre(pill.querySelector('.pill__quit'))}`);
  });
})();
