// Shared by the desktop tests' page probes, put before each (after probe-prelude.js): a page's
// values reported through `report` whenever they change, checked every 100 ms once `poll`
// runs, where its controls lie on the screen, once they have stayed there for half a second,
// and the sign-in form filled and sent once it shows.
window.__kwProbeLines = (report) => {
  const kw = window.__KW__;
  // The window's place, read before each round of checks: positions are reported on screen.
  let origin = null;
  const onScreen = (el) => {
    if (!el || !origin) return null;
    const r = el.getBoundingClientRect();
    if (r.width === 0) return null;
    return `${Math.round(origin.x + r.left + r.width / 2)} ${Math.round(origin.y + r.top + r.height / 2)}`;
  };

  const watched = [];
  const watch = (what, read) => watched.push({ what, read, last: null });
  // A value once it has read the same for half a second.
  const settled = (read) => {
    let last = null;
    let since = 0;
    return () => {
      const now = read();
      if (now !== last) [last, since] = [now, Date.now()];
      return now != null && Date.now() - since >= 500 ? now : null;
    };
  };
  // "<what> at <x> <y>", or "none" while the control (a selector, or a function finding it)
  // is not there.
  const place = (what, selector) => {
    const find = typeof selector === 'function' ? selector : () => document.querySelector(selector);
    const where = settled(() => onScreen(find()));
    watch(`${what} at`, () => (find() ? where() : 'none'));
  };

  async function poll() {
    try {
      const me = kw.currentWindow();
      const [pos, scale] = await Promise.all([me.outerPosition(), me.scaleFactor()]);
      origin = { x: pos.x / scale, y: pos.y / scale };
    } catch {
      origin = null;
    }
    for (const w of watched) {
      const value = w.read();
      if (value != null && value !== w.last) report(`${w.what} ${value}`);
      w.last = value;
    }
    setTimeout(poll, 100);
  }
  async function signIn(email, password) {
    const { until, submitSignIn } = window.__kwProbe();
    await until(() => document.querySelector('.login'));
    await submitSignIn(email, password);
  }

  return { watch, place, poll, signIn };
};
