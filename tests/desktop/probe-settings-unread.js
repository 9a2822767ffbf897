// The probe of the settings test against a service that cannot read the account: where to
// type and click in the overlay, and what the settings panel shows once the overlay opened it.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { report, pause, until, centre, text, reportSignInFields } = window.__kwProbe({ labelled: true });
  const shown = (el) => (el ? text(el) : 'none');

  async function overlay() {
    if (!(await reportSignInFields(() => pause(500), 30000))) return;
    const pill = await until(() => document.querySelector('.pill'), 30000);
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
      await report(`profile ${shown(document.querySelector('.settings__profile .panel'))}`);
      await report(`save ${document.querySelector('.settings__save') ? 'offered' : 'none'}`);
      await report(`balance ${shown(document.querySelector('.panel__value--group'))}`);
    });
  }

  window.addEventListener('load', () => {
    if (label === 'overlay') overlay();
    else if (label === 'settings') settings();
  });
})();
