// The bridge stress check's probe, in every window's page: rounds of page→native calls in
// parallel, answered and rejected, at once and by tasks, each round also broadcasting page
// events that all three pages receive. Every answer and every event is checked. Once a page
// has made all its calls and received every page's events it reports its counts; when all
// three have, the overlay's page quits.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const labels = ['overlay', 'answer', 'settings'];
  const rounds = 60;
  const perRound = 8;
  const { report } = window.__kwProbe({ labelled: true });
  // A long text makes large answers and events, so that many values are made and freed.
  const long = 'ab'.repeat(1024);

  // Each call resolves true when its answer is the one the shell must give.
  const calls = [
    () => kw.invoke('check_permissions').then((v) => v.mic === true && v.screenRecording === true),
    () => kw.invoke('pending_update').then((v) => v === null),
    () => kw.invoke('request_mic_access').then((v) => v === true),
    () => kw.invoke(`no_such_${long}`).then(() => false, (e) => String(e).includes(long)),
    () => kw.invoke('focus_for_input', {}).then(() => false, (e) => String(e).includes('label')),
    () => kw.invoke('login', { email: long }).then(() => false, (e) => String(e).includes('password')),
    () => kw.event.emit('kw:stress', { from: label, text: long }).then(() => true),
    () => kw.event.listen('bad name!', () => {}).then(() => false, (e) => String(e).includes('invalid event name: bad name!')),
  ];

  const received = new Map(labels.map((l) => [l, 0]));
  let intact = true;
  let allReceived;
  const events = new Promise((resolve) => (allReceived = resolve));
  const onEvent = ({ payload }) => {
    if (!payload || payload.text !== long || !received.has(payload.from)) intact = false;
    else received.set(payload.from, received.get(payload.from) + 1);
    if ([...received.values()].every((n) => n === rounds * perRound)) allReceived();
  };

  let started = false;
  const run = async () => {
    if (started) return;
    started = true;
    let right = 0;
    let wrong = 0;
    for (let round = 0; round < rounds; round++) {
      const batch = [];
      for (let i = 0; i < perRound; i++) for (const call of calls) batch.push(call().catch(() => false));
      for (const ok of await Promise.all(batch)) ok ? right++ : wrong++;
    }
    await events;
    const counts = `${right + wrong} calls, ${labels.length} × ${rounds * perRound} events`;
    if (wrong || !intact) await report(`done: ${wrong} wrong answers, events ${intact ? 'intact' : 'changed'} (${counts})`);
    else await report(`done: every answer right, every event intact (${counts})`);
    await kw.event.emit('kw:stress-done', label);
  };

  window.addEventListener('load', async () => {
    await kw.event.listen('kw:stress', onEvent);
    await kw.event.listen('kw:stress-go', run);
    if (label === 'overlay') {
      // Every page listens before any starts, so that none misses an event.
      const ready = new Set();
      await kw.event.listen('kw:stress-ready', ({ payload }) => {
        ready.add(payload);
        if (ready.size === labels.length - 1) kw.event.emit('kw:stress-go', null);
      });
      const finished = new Set();
      await kw.event.listen('kw:stress-done', ({ payload }) => {
        finished.add(payload);
        if (finished.size === labels.length) kw.invoke('quit_app');
      });
      await report('listening');
      return;
    }
    const announce = () => {
      if (started) return;
      kw.event.emit('kw:stress-ready', label);
      setTimeout(announce, 200);
    };
    announce();
  });
})();
