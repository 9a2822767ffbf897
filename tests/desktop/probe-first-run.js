// First run of the desktop test, in the overlay's page: report the load, keep a value in
// local storage, try what the policy must block, and quit on a click.
if (window.__KW__ && window.__KW__.windowLabel === 'overlay') {
  const report = (msg) => window.__KW__.invoke('debug_log', { msg: `probe: ${msg}` });
  window.addEventListener('load', async () => {
    await report('loaded');
    const kept = `kept-${Date.now()}-${Math.random().toString(36).slice(2)}`;
    localStorage.setItem('kw-desktop-probe', kept);
    await report(`stored ${kept}`);

    const inline = document.createElement('script');
    inline.textContent = 'window.__kwInlineRan = true';
    document.head.append(inline);
    await report(`inline script ${window.__kwInlineRan ? 'ran' : 'blocked'}`);

    try {
      await fetch('https://foreign.example/');
      await report('foreign fetch allowed');
    } catch {
      await report('foreign fetch blocked');
    }

    document.addEventListener('click', () => window.__KW__.invoke('quit_app'));
    await report('ready');
  });
}
