// The desktop benchmark's page script, in every window's page. The overlay signs in through
// its form (unless a stored session signed it in already), opens the other two windows and
// says so; once the listening hotkey has started listening it says that too, and then what it
// heard ("heard <n>" for each "q<n>?" of the scripted transcript) and when an answer has ended. The answer window notes the moment each streamed
// "tok<n>z" word reached the page as an event and the moment it is in its document, by the
// page's clock (whole milliseconds since the epoch), and reports them once the closing
// "tokendz" is there. For each "h<n>?" heard the overlay first hides the answer window; the
// answer window then reports "hidden token event <ms> seen <ms>" for the answer that opens it
// again: when the hidden road's token reached it as an event and when it was in its document.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { report, until, signInByForm } = window.__kwProbe({ labelled: true, every: 50 });
  const hiddenToken = '\u2588'.repeat(24);

  async function overlay() {
    if (!(await signInByForm())) return;
    await kw.window('answer').show();
    await kw.window('settings').show();
    // After the page's own handlers have run, so that it holds what was heard.
    let lastHidden = null;
    await kw.event.listen('transcript', ({ payload }) => {
      const heard = /q(\d+)\?\s*$/.exec(payload?.finalTail ?? '');
      if (heard) setTimeout(() => report(`heard ${heard[1]}`), 20);
      // A new hidden question (an answer request sends what it took again): as a page closes
      // the answer; the probe showed the window itself at start, and the settings window
      // would cover it.
      const hidden = /h(\d+)\?\s*$/.exec(payload?.finalTail ?? '');
      if (!hidden || hidden[1] === lastHidden) return;
      lastHidden = hidden[1];
      kw.event.emit('kw:answer-visible', false);
      kw.window('answer').hide();
      kw.window('settings').hide();
      setTimeout(() => report(`heard h${hidden[1]}`), 20);
    });
    await kw.event.listen('answer-done', () => setTimeout(() => report('answer done'), 20));
    await kw.event.listen('hotkey', async ({ payload }) => {
      if (payload !== 'toggle-listen') return;
      if (await until(() => document.querySelector('.pill__ic--rec'))) report('listening');
    });
    await report('three windows open');
  }

  function watchHiddenToken() {
    let eventAt = 0;
    let present = false;
    kw.event.listen('answer-token', ({ payload }) => {
      if (typeof payload === 'string' && payload.startsWith(hiddenToken)) eventAt = Date.now();
    });
    new MutationObserver(() => {
      const now = document.body.textContent.includes(hiddenToken);
      if (now && !present) report(`hidden token event ${eventAt} seen ${Date.now()}`);
      present = now;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }

  // The document is watched only while a streamed answer runs, so that the hidden rounds'
  // page does no more than the reference's.
  function answer() {
    watchHiddenToken();
    let next = 0;
    let at = [];
    let events = [];
    let reported = false;  // until the closing word leaves the document
    let watching = null;
    const seen = () => {
      const text = document.body.textContent;
      const now = Date.now();
      if (reported) {
        reported = text.includes('tokendz');
        return;
      }
      while (text.includes(`tok${next}z`)) {
        at.push(now);
        next += 1;
      }
      if (at.length && text.includes('tokendz')) {
        report(`token events ${events.join(',')}`);
        report(`token times ${at.join(',')}`);
        at = [];
        events = [];
        next = 0;
        watching.disconnect();
        watching = null;
      }
    };
    kw.event.listen('answer-token', ({ payload }) => {
      if (typeof payload !== 'string' || !/^tok\d+z/.test(payload)) return;
      events.push(Date.now());
      if (watching) return;
      reported = document.body.textContent.includes('tokendz');
      watching = new MutationObserver(seen);
      watching.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  }

  if (label === 'overlay') overlay();
  else if (label === 'answer') answer();
})();
