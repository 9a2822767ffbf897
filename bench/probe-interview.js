// The interview memory benchmark's page script, in every window's page. The overlay signs in
// through its form (unless a stored session signed it in already) and reports "toolbar";
// once the listening hotkey has started listening it reports "listening", and then acts on
// what the relay makes it hear as a person acts on the interviewer's words: "q<n>?" asks for
// an answer, "s<n>?" solves the screen, "e<n>?" has a passage of the answer explained. It
// reports "ended <word>" once the stream that a word started has ended.
(() => {
  const kw = window.__KW__;
  if (!kw || kw.windowLabel !== 'overlay') return;
  const { report, until, signInByForm } = window.__kwProbe({ labelled: true, every: 50 });

  const start = {
    q: () => kw.invoke('request_answer'),
    s: () => kw.invoke('solve_screenshot', { displayIndex: 1, mode: 'auto' }),
    e: () =>
      kw.invoke('explain_selection', {
        fragment: 'a hash map with separate chaining',
        context: 'The answer compares open addressing with a hash map with separate chaining.',
      }),
  };
  const ends = { q: ['answer-done', 'answer-error'], s: ['answer-done', 'answer-error'], e: ['explain-done', 'explain-error'] };
  let running = null;  // the word whose stream runs
  let last = '';

  async function overlay() {
    if (!(await signInByForm())) return;
    for (const [kind, events] of Object.entries(ends))
      for (const event of events)
        kw.event.listen(event, () => {
          if (running?.kind !== kind) return;
          const ended = running.word;
          running = null;
          report(`ended ${ended}`);
        });
    kw.event.listen('transcript', ({ payload }) => {
      const heard = /([qse])\d+\?\s*$/.exec(payload?.finalTail ?? '');
      if (!heard || heard[0] === last) return;
      last = heard[0];
      running = { kind: heard[1], word: heard[0].trim() };
      start[heard[1]]();
    });
    await report('toolbar');
    if (!(await until(() => document.querySelector('.pill__ind--active')))) return report('not listening');
    report('listening');
  }

  overlay();
})();
