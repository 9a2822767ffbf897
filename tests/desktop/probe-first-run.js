// First run of the desktop test. The overlay's page reports its load, keeps a value in
// local storage, tries what the policy must block, resizes its window and quits on a
// click; the hidden windows' pages answer an event sent from the overlay.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { report } = window.__kwProbe();
  // Quotes, markup, a line separator and a non-Latin letter must arrive unchanged.
  const ping = { text: '"\'</script>\u2028${x}', word: 'слово', n: 1.5 };

  if (label !== 'overlay') {
    window.addEventListener('load', async () => {
      let pinged = false;
      await kw.event.listen('kw:probe-ping', ({ payload }) => {
        if (pinged) return;
        pinged = true;
        report(`${label} got ping ${JSON.stringify(payload) === JSON.stringify(ping) ? 'intact' : 'changed'}`);
      });
      // Until the overlay's page listens too.
      const announce = () => {
        if (pinged) return;
        kw.event.emit('kw:probe-listening', label);
        setTimeout(announce, 200);
      };
      announce();
    });
    return;
  }

  // At document start, before the page's own script has moved anything.
  const me = kw.currentWindow();
  me.outerPosition().then((p) => report(`start position ${p.x} ${p.y}`));
  const resizes = [];
  me.onResized((size) => {
    resizes.push(size);
    report(`resized ${size.width}x${size.height}`);
  });

  // Resolves once the window's size has stayed the same for a while: the page sizes the
  // overlay to its content as it starts.
  const settled = async () => {
    let last = '';
    let stableSince = Date.now();
    for (let i = 0; i < 60 && Date.now() - stableSince < 1500; i++) {
      const s = await me.outerSize();
      const now = `${s.width}x${s.height}`;
      if (now !== last) {
        last = now;
        stableSince = Date.now();
      }
      await new Promise((r) => setTimeout(r, 200));
    }
  };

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

    for (const path of ['/index.html', '/INDEX.html', '/index.html/', '/assets/']) {
      const r = await fetch(path);
      const policy = r.headers.get('content-security-policy') ?? '';
      await report(`served ${path} ${r.status} ${policy.startsWith("default-src 'self'") ? 'with' : 'without'} policy`);
    }

    const pinged = new Set();
    await kw.event.listen('kw:probe-listening', ({ payload }) => {
      if (pinged.has(payload)) return;
      pinged.add(payload);
      kw.event.emit('kw:probe-ping', ping);
    });

    await settled();
    await me.setSize({ width: 980, height: 300 });
    const size = await me.outerSize();
    await report(`size after set ${size.width}x${size.height}`);
    for (let i = 0; i < 50 && !resizes.some((r) => r.width === 980 && r.height === 300); i++)
      await new Promise((r) => setTimeout(r, 100));

    document.addEventListener('click', () => kw.invoke('quit_app'), true);
    await report('ready');
  });
})();
