// The end-to-end test's probe, in every window's page. It reads what the page shows, never
// pixels, and reports each change as a line "probe: <window>: <what> <value>": where the test
// is to type and click, the toolbar's state, the transcript's final text, the answer's
// rendered blocks once it has settled, and the explanation.
(() => {
  const kw = window.__KW__;
  if (!kw) return;
  const label = kw.windowLabel;
  const { report, text, centre } = window.__kwProbe({ labelled: true });
  const $ = (selector, root = document) => root.querySelector(selector);
  const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

  // Reports `what` each time its value changes to one that is not null.
  const watched = [];
  const watch = (what, read) => watched.push({ what, read, last: null });
  const poll = () => {
    for (const w of watched) {
      let value = null;
      try {
        value = w.read();
      } catch (e) {
        value = `failed: ${e}`;
      }
      if (value != null && value !== w.last) report(`${w.what} ${value}`);
      w.last = value;
    }
  };

  // A value once it has read the same for a second: a window that has stopped moving, an
  // answer whose images have loaded.
  const settled = (read, ms = 1000) => {
    let last = null;
    let since = 0;
    return () => {
      const now = read();
      if (now !== last) [last, since] = [now, Date.now()];
      return now != null && Date.now() - since >= ms ? now : null;
    };
  };

  function overlay() {
    watch('view', () => ($('.login') ? 'login' : $('.pill') ? 'toolbar' : null));
    watch(
      'sign-in at',
      settled(() => {
        const form = $('.login');
        if (!form) return null;
        const fields = $$('input', form).map(centre).join(' ');
        return `${fields} close ${centre($('.login__close'))}`;
      }),
    );
    watch('login error', () => text($('.login__error')) || null);
    watch('listening', () => {
      const ind = $('.pill__listen');
      return ind ? (ind.classList.contains('pill__ind--active') ? 'on' : 'off') : null;
    });
    watch('status', () => ($('.pill__message') ? text($('.pill__message')) : null));
    watch('gear at', settled(() => ($('.pill__settings') ? centre($('.pill__settings')) : null)));
    watch('shots', () => ($('.pill') ? text($('.pill__add-count')) || '0' : null));
    // The final text: the strip's text without its partial part.
    watch('final', () => {
      const strip = $('.transcript__text');
      if (!strip) return null;
      const partial = $('.transcript__partial', strip);
      return strip.textContent.slice(0, strip.textContent.length - (partial ? partial.textContent.length : 0));
    });
  }

  // A word of the answer body's paragraphs, as a rectangle centre in the window.
  function wordAt(word) {
    for (const p of $$('.answer__body p')) {
      const walker = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent.search(new RegExp(`\\b${word}\\b`));
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + word.length);
        const r = range.getBoundingClientRect();
        return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;
      }
    }
    return null;
  }

  function answer() {
    const body = () => $('.answer__body');
    const done = () => body() && !$('.answer__footer') && $('.answer-card:not(.answer-card--empty)');
    // What the answer shows once it is complete and its diagrams are drawn.
    watch(
      'answer',
      settled(() => {
        if (!done()) return null;
        const b = body();
        const images = $$('.diagram img', b);
        const drawn = images.filter((img) => img.complete && img.naturalWidth > 0).length;
        return [
          `headings=${$$('.answer-head', b).length}`,
          `items=${$$('li', b).length}`,
          `code=${$$('.codeblock pre', b).length}`,
          `highlighted=${$$('.codeblock pre span', b).length}`,
          `diagrams=${drawn}/${$$('.diagram', b).length}`,
          `heard="${text($('.answer__heard-quote')).replace(/^“|”$/g, '')}"`,
          `text="${text(b).slice(0, 160)}"`,
        ].join(' ');
      }),
    );
    watch('error', () => text($('.answer__error')) || null);
    watch('word display at', settled(() => (done() ? wordAt('display') : null)));
    watch('selected', () => document.getSelection()?.toString() || null);
    watch(
      'explanation',
      settled(() => {
        const e = $('.explain__body');
        if (!e || $('.explain .answer__streaming')) return null;
        return `"${text($('.explain__badge'))}" ${text(e)}`;
      }),
    );
  }

  function settings() {
    watch(
      'sign-out at',
      settled(() => {
        const button = $('.settings__account .btn-chip--danger');
        return button && document.visibilityState === 'visible' ? centre(button) : null;
      }),
    );
  }

  window.addEventListener('load', () => {
    if (label === 'overlay') overlay();
    else if (label === 'answer') answer();
    else if (label === 'settings') settings();
    setInterval(poll, 150);
  });
})();
