// The desktop benchmark's reference (kw_webkit_reference) runs this at document start in each of
// its three pages, as a function of the window's label, every label and the setup. It stands
// in for the program's native side: the page interface the page expects (window.__KW__), with
// the answers the program gives, so that each page runs in the role of the program's window of
// that label and comes to the same state. Window operations and events go through the
// reference program, which delivers every event to every page, as the program does.
//
// Setup: { signedIn, openWindows, road, hiddenAnswer }.
// - signedIn: a stored session is restored and the toolbar shows; else the sign-in form.
// - openWindows: once the toolbar shows, the overlay's page opens the answer and settings
//   windows, as the benchmark's page script does in the program, and reports
//   "three windows open".
// - road ({ answers, tokens, tokenGapMs }): then it walks the benchmark's road. Listening
//   starts by the hotkey; each of `answers` questions ("q<n>? ") is heard and answered with
//   "ok" after the answer hotkey; one more is answered with `tokens` words ("tok<k>z "),
//   `tokenGapMs` apart, and "tokendz" (none when `tokens` is 0). Then it reports "road done".
//   While listening, the input level is reported every 200 ms, as the program's native side
//   does while its relay connection is open.
// - hiddenAnswer ({ rounds, token, holdMs, heard, service }): after the road, if there is one,
//   once listening, the questions up to "q<heard - 1>? " that the road did not ask are heard;
//   then each round hides the answer window, hears "h<n>? ", reports "heard h<n>" and waits
//   for the answer hotkey, which the reference program delivers; the answer is `token`, and it
//   ends `holdMs` later. With `service`, the question goes to the service instead, as the
//   program asks it, and the answer is what the service streams back, ending with its last
//   event. The answer page reports "hidden token event <ms> seen <ms>": when `token` reached it
//   as an event and when it was in its document, by the page's clock.
(function (windowLabel, windowLabels, setup) {
  'use strict';
  const host = window.webkit.messageHandlers.kwReference;
  const tell = (text) => host.postMessage(text);
  const report = (msg) => tell(`report ${windowLabel}: ${msg}`);
  const emit = (event, payload = null) => tell(`emit ${event} ${JSON.stringify(payload)}`);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (test) => {
    for (;;) {
      const found = test();
      if (found) return found;
      await pause(20);
    }
  };

  // The program's window records; sizes follow every resize, which each page hears of.
  const geometry = {
    overlay: { x: 60, y: 60, width: 880, height: 480 },
    answer: { x: 60, y: 312, width: 880, height: 520 },
    settings: { x: 60, y: 120, width: 880, height: 560 },
  };
  const screen = { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 } };
  const monitor = { name: 'monitor-0', ...screen, workArea: screen, scaleFactor: 1 };

  const listeners = new Map();
  let lastListener = 0;
  function deliver(event, payloadText) {
    const payload = JSON.parse(payloadText);
    if (event === 'answer-done' && asksService) answered();
    if (event === 'shell:resized') Object.assign(geometry[payload.label], { width: payload.width, height: payload.height });
    for (const [id, listener] of listeners) {
      if (listener.event !== event) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  // What the overlay hears, as the program's transcript events carry it.
  let heard = '';
  let freshFrom = 0;
  const transcript = () => ({ finalTail: heard.slice(-4096), finalLen: [...heard].length, partialTail: '', freshFrom });
  function hear(text) {
    heard += text;
    emit('transcript', transcript());
  }

  let nextWords = ['ok'];
  let holdMs = 0;
  let answered = () => {};
  let asksService = false;
  async function answer() {
    const chars = [...heard];
    const question = chars.slice(freshFrom).join('').trim();
    const context = chars.slice(0, freshFrom).join('').trim();
    freshFrom = chars.length;
    emit('transcript', transcript());
    emit('answer-open');
    if (asksService) {
      // The answer comes from the service: its events reach every page through the reference
      // program, and the last one ends the round.
      tell(`ask ${JSON.stringify({ transcript: question, context: [...context].slice(-500).join('') })}`);
      return;
    }
    for (const word of nextWords) {
      emit('answer-token', word);
      if (nextWords.length > 1) await pause(setup.road.tokenGapMs);
    }
    if (holdMs) await pause(holdMs);
    emit('answer-done', '');
    answered();
  }

  const windowCommands = {
    outer_position: ({ label }) => ({ x: geometry[label].x, y: geometry[label].y }),
    outer_size: ({ label }) => ({ width: geometry[label].width, height: geometry[label].height }),
    inner_size: ({ label }) => ({ width: geometry[label].width, height: geometry[label].height }),
    scale_factor: () => 1,
    current_monitor: () => monitor,
    set_size: ({ label, width, height }) => {
      tell(`size ${label} ${width} ${height}`);
      emit('shell:resized', { label, width, height });
    },
    set_position: ({ label, x, y }) => {
      Object.assign(geometry[label], { x, y });
      tell(`move ${label} ${x} ${y}`);
    },
    show: ({ label }) => tell(`show ${label}`),
    hide: ({ label }) => tell(`hide ${label}`),
  };
  const profile = { directions: ['backend'], stack: 'Go', codeLanguage: 'Go' };
  const commands = {
    restore_session: () => setup.signedIn,
    me: () => 7260,
    start_session: () => 7200,
    check_permissions: () => ({ mic: true, screenRecording: true }),
    get_profile: () => profile,
    list_directions: () => [{ key: 'backend', name: 'Backend' }],
    list_displays: () => [{ index: 1, label: 'Main display', isMain: true }],
    request_answer: () => void answer(),
    debug_log: ({ msg }) => tell(`report ${msg}`),
    'event|listen': () => ++lastListener,
    'event|emit': ({ event, payload }) => emit(event, payload),
  };

  async function invoke(name, args = {}) {
    if (name.startsWith('window|')) return windowCommands[name.slice(7)]?.(args) ?? null;
    return commands[name]?.(args) ?? null;
  }
  function listen(event, handler) {
    return invoke('event|listen', { event }).then((id) => {
      listeners.set(id, { event, handler });
      return () => listeners.delete(id);
    });
  }
  function windowHandle(label) {
    const call = (command, args) => invoke(`window|${command}`, { label, ...args });
    return Object.freeze({
      label,
      outerPosition: () => call('outer_position'),
      outerSize: () => call('outer_size'),
      innerSize: () => call('inner_size'),
      scaleFactor: () => call('scale_factor'),
      currentMonitor: () => call('current_monitor'),
      setSize: ({ width, height }) => call('set_size', { width, height }),
      setPosition: ({ x, y }) => call('set_position', { x, y }),
      show: () => call('show'),
      hide: () => call('hide'),
      startDragging: () => call('start_dragging'),
      onResized: (handler) =>
        listen('shell:resized', ({ payload }) => {
          if (payload && payload.label === label) handler({ width: payload.width, height: payload.height });
        }),
    });
  }
  const windowHandles = new Map(windowLabels.map((label) => [label, windowHandle(label)]));
  Object.defineProperty(window, '__KW__', {
    value: Object.freeze({
      windowLabel,
      invoke,
      event: Object.freeze({ listen, emit: (event, payload) => invoke('event|emit', { event, payload }) }),
      window: (label) => windowHandles.get(label) ?? null,
      currentWindow: () => windowHandles.get(windowLabel) ?? null,
      windows: () => invoke('window|get_all_windows'),
      opener: Object.freeze({ openUrl: () => invoke('opener|open_url') }),
    }),
    enumerable: true,
  });
  Object.defineProperty(window, '__kwReferenceDeliver__', { value: deliver });
  // As the program's page interface does: the reference holds this page's events until its
  // scripts have run and subscribed.
  document.addEventListener('DOMContentLoaded', () => setTimeout(() => tell(`subscribed ${windowLabel}`)), {
    once: true,
  });

  // Listening, with the level reports the native side sends while its relay is connected.
  let levels = null;
  async function startListening() {
    if (levels) return;
    emit('hotkey', 'toggle-listen');
    await until(() => document.querySelector('.pill__ic--rec'));
    levels = setInterval(() => emit('level', 0), 200);
  }

  let asked = 0; // questions "q<n>? " heard so far
  async function walkRoad({ answers, tokens }) {
    await startListening();
    const streamed = tokens > 0 ? 1 : 0;
    for (let n = 0; n < answers + streamed; n += 1) {
      nextWords = n < answers ? ['ok'] : Array.from({ length: tokens }, (_, k) => `tok${k}z `).concat('tokendz');
      const done = new Promise((resolve) => (answered = resolve));
      hear(`q${n}? `);
      asked = n + 1;
      await pause(20);
      emit('hotkey', 'answer');
      await done;
      await pause(20);
    }
    report('road done');
  }

  async function walkHidden({ rounds, token, holdMs: hold, heard: questions, service }) {
    await startListening();
    asksService = Boolean(service);
    if (questions > asked) hear(Array.from({ length: questions - asked }, (_, k) => `q${asked + k}? `).join(''));
    nextWords = [token];
    holdMs = hold;
    await window.__KW__.window('settings').hide();  // it would cover the answer window
    for (let n = 0; n < rounds; n += 1) {
      const done = new Promise((resolve) => (answered = resolve));
      // As a page closes the answer; the benchmark showed the window itself at start.
      emit('kw:answer-visible', false);
      await window.__KW__.window('answer').hide();
      hear(`h${n}? `);
      await pause(20);
      report(`heard h${n}`);
      await done;
      await pause(20);
    }
  }

  async function overlay() {
    await until(() => document.querySelector('.pill'));
    await window.__KW__.window('answer').show();
    await window.__KW__.window('settings').show();
    report('three windows open');
    if (setup.road) await walkRoad(setup.road);
    if (setup.hiddenAnswer) await walkHidden(setup.hiddenAnswer);
  }

  // When the hidden answer's token reached this page and when it was in its document.
  function watchHiddenToken({ token }) {
    let eventAt = 0;
    let present = false;
    listen('answer-token', ({ payload }) => {
      if (typeof payload === 'string' && payload.startsWith(token)) eventAt = Date.now();
    });
    new MutationObserver(() => {
      const now = document.body.textContent.includes(token);
      if (now && !present) report(`hidden token event ${eventAt} seen ${Date.now()}`);
      present = now;
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  }

  if (windowLabel === 'overlay' && setup.openWindows) window.addEventListener('DOMContentLoaded', overlay);
  if (windowLabel === 'answer' && setup.hiddenAnswer)
    window.addEventListener('DOMContentLoaded', () => watchHiddenToken(setup.hiddenAnswer));
})
