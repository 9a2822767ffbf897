// The desktop benchmark's reference (kw_webkit_reference) runs this at document start in each of
// its three pages, as a function of the window's label, every label and the setup. It stands
// in for the program's native side: the page interface the page expects (window.__KW__), with
// the answers the program gives, so that each page runs in the role of the program's window of
// that label and comes to the same state. Window operations and events go through the
// reference program, which delivers every event to every page, as the program does.
//
// Setup: { signedIn, openWindows, road }.
// - signedIn: a stored session is restored and the toolbar shows; else the sign-in form.
// - openWindows: once the toolbar shows, the overlay's page opens the answer and settings
//   windows, as the benchmark's page script does in the program, and reports
//   "three windows open".
// - road ({ answers, tokens, tokenGapMs }): then it walks the benchmark's road. Listening
//   starts by the hotkey; each of `answers` questions ("q<n>? ") is heard and answered with
//   "ok" after the answer hotkey; one more is answered with `tokens` words ("tok<k>z "),
//   `tokenGapMs` apart, and "tokendz". Then it reports "road done".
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
  let answered = () => {};
  async function answer() {
    freshFrom = [...heard].length;
    emit('transcript', transcript());
    emit('answer-open');
    for (const word of nextWords) {
      emit('answer-token', word);
      if (nextWords.length > 1) await pause(setup.road.tokenGapMs);
    }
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

  async function walkRoad({ answers, tokens }) {
    emit('hotkey', 'toggle-listen');
    await until(() => document.querySelector('.pill__ic--rec'));
    for (let n = 0; n <= answers; n += 1) {
      const streamed = Array.from({ length: tokens }, (_, k) => `tok${k}z `).concat('tokendz');
      nextWords = n < answers ? ['ok'] : streamed;
      const done = new Promise((resolve) => (answered = resolve));
      hear(`q${n}? `);
      await pause(20);
      emit('hotkey', 'answer');
      await done;
      await pause(20);
    }
    report('road done');
  }

  async function overlay() {
    await until(() => document.querySelector('.pill'));
    await window.__KW__.window('answer').show();
    await window.__KW__.window('settings').show();
    report('three windows open');
    if (setup.road) await walkRoad(setup.road);
  }

  if (windowLabel === 'overlay' && setup.openWindows) window.addEventListener('DOMContentLoaded', overlay);
})
