// The repaint benchmark's page script, in every window's page, of the program and of the
// reference alike (which runs it before its own stand-in of the native side). The overlay's
// page plays a streamed answer's events; the answer window's page, once the answer has
// ended, puts a block at the top of the answer's scrolled body, says where it is in the
// window, and then changes its colour `changes` times, a change every `gapMs` milliseconds
// plus up to one display frame, so that the changes fall anywhere between two frames. Each
// change's moment is taken by the page's clock (milliseconds since the epoch, with
// fractions) as it is made, and all are reported at the end:
//   probe: answer: block at <x> <y>
//   probe: answer: changes <colour index>@<ms>,…
(() => {
  const changes = 60;
  const gapMs = 120;
  const colours = ['#ff0000', '#00ff00', '#0000ff', '#ffff00'];

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test) => {
    for (;;) {
      const found = test();
      if (found) return found;
      await pause(20);
    }
  };
  const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
  const now = () => performance.timeOrigin + performance.now();

  const answerText =
    '## A streamed answer\n\nSort the numbers once, then walk inwards from both ends of the list:\n\n' +
    Array.from({ length: 24 }, (_, i) => `- step ${i + 1}, with a few more words to wrap the line;`).join('\n') +
    '\n\n```python\ndef pair_with_sum(values, target):\n    low, high = 0, len(values) - 1\n```\n';

  async function overlay(kw) {
    await until(() => document.querySelector('.login, .pill'));
    await pause(500);
    await kw.event.emit('answer-open', null);
    const words = answerText.split(/(?<=\s)/);
    for (let i = 0; i < words.length; i += 6) {
      await kw.event.emit('answer-token', words.slice(i, i + 6).join(''));
      await pause(20);
    }
    await kw.event.emit('answer-done', null);
  }

  async function answer(kw) {
    const report = (msg) => kw.invoke('debug_log', { msg: `probe: answer: ${msg}` });
    const body = await until(() => !document.querySelector('.answer__footer') && document.querySelector('.answer__body pre')?.closest('.answer__body'));
    const block = document.createElement('div');
    block.style.cssText = 'height: 40px; background: #ffffff';
    body.prepend(block);
    await pause(1000);  // the window has settled
    const r = block.getBoundingClientRect();
    await report(`block at ${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`);
    await pause(500);
    const made = [];
    for (let k = 0; k < changes; k += 1) {
      await pause(gapMs + Math.random() * 16);
      block.style.background = colours[k % colours.length];
      made.push(`${k % colours.length}@${now().toFixed(2)}`);
    }
    await frame();
    await pause(1000);
    await report(`changes ${made.join(',')}`);
  }

  window.addEventListener('load', () => {
    const kw = window.__KW__;
    if (!kw) return;
    if (kw.windowLabel === 'overlay') overlay(kw);
    if (kw.windowLabel === 'answer') answer(kw);
  });
})();
