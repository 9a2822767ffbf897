// The overlay's page reports every hotkey and answer-nav event, turns stealth mode off once
// loaded, switches it on and off again with each "task-mode" hotkey, and restarts the
// program on answer-nav "explain".
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const { report } = window.__kwProbe();
  let stealth = false;
  const setStealth = async (enabled) => {
    stealth = enabled;
    await kw.invoke('set_stealth_mode', { enabled });
    await report(`stealth ${enabled ? 'on' : 'off'}`);
  };
  kw.event.listen('hotkey', ({ payload }) => {
    report(`hotkey ${payload}`);
    if (payload === 'task-mode') setStealth(!stealth);
  });
  kw.event.listen('answer-nav', ({ payload }) => {
    report(`answer-nav ${payload}`);
    if (payload === 'explain') kw.invoke('process|restart').catch((e) => report(`restart refused: ${e}`));
  });
  // After the page's own start, which sends the stored setting (stealth on) first and leaves
  // its boot view once the sign-in it restores has answered.
  const started = () => {
    const app = document.getElementById('app');
    return app.childElementCount > 0 && !app.querySelector('.boot');
  };
  const whenStarted = () =>
    new Promise((resolve) => {
      if (started()) return resolve();
      const watch = new MutationObserver(() => {
        if (!started()) return;
        watch.disconnect();
        resolve();
      });
      watch.observe(document.getElementById('app'), { childList: true, subtree: true });
    });
  window.addEventListener('load', () => whenStarted().then(() => setStealth(false)));
})();
