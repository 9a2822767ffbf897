// The memory benchmark's page script, in every window's page: the overlay signs in through
// its form (unless a stored session signed it in already), waits for the toolbar and shows
// the other two windows, so that three windows of the signed-in program are open; then it
// says so.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const report = (msg) => kw.invoke('debug_log', { msg: `probe: ${msg}` });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (test, ms = 60000) => {
    for (const end = Date.now() + ms; Date.now() < end; await pause(50)) {
      const found = test();
      if (found) return found;
    }
    return null;
  };
  const type = (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  };
  (async () => {
    const first = await until(() => document.querySelector('.pill, .login input[type=email]'));
    if (!first) return report('neither the sign-in form nor the toolbar');
    if (first.matches('input')) {
      type(first, 'ann@example.com');
      type(document.querySelector('.login input[type=password]'), 'secret');
      document.querySelector('.login__form button[type=submit]').click();
    }
    if (!(await until(() => document.querySelector('.pill')))) return report('no toolbar');
    await kw.window('answer').show();
    await kw.window('settings').show();
    await report('three windows open');
  })();
})();
