// The early events check's probe, in every window's page. The overlay's page, as soon as its
// own scripts have run, emits page events with the native side's "answer-done" (of
// cancel_answer) between them: the answer and settings pages start to load only once the
// overlay's has loaded, so none of them has loaded yet. Those two pages listen from the end of
// their document on and report every one of these events that reached them, in order, once
// the last has come or their page has loaded a while ago; the overlay's page then quits.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { report } = window.__kwProbe({ labelled: true });

  if (label === 'overlay') {
    for (let n = 0; n < 5; n += 1) {
      kw.event.emit('kw:early', n);
      kw.invoke('cancel_answer');
    }
    kw.event.emit('kw:early', 'last');
    const reported = new Set();
    kw.event.listen('kw:early-reported', ({ payload }) => {
      reported.add(payload);
      if (reported.size === 2) kw.invoke('quit_app');
    });
    return;
  }

  const got = [];
  let done = false;
  const finish = async () => {
    if (done) return;
    done = true;
    await report(`got ${got.join(', ')}`);
    kw.event.emit('kw:early-reported', label);
  };
  kw.event.listen('kw:early', ({ payload }) => {
    got.push(`early ${payload}`);
    if (payload === 'last') finish();
  });
  kw.event.listen('answer-done', () => got.push('answer-done'));
  window.addEventListener('load', () => setTimeout(finish, 5000));
})();
