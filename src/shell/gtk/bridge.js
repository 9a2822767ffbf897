// The page interface, injected at document start into every window's page. The shell calls
// it as a function with this window's label and the labels of every window.
(function (windowLabel, windowLabels) {
  'use strict';
  const handlers = window.webkit.messageHandlers;

  // Console output and page errors go to the program's standard error stream.
  function describe(value) {
    if (typeof value === 'string') return value;
    if (value instanceof Error) return value.stack ? `${value}\n${value.stack}` : String(value);
    try {
      return JSON.stringify(value) ?? String(value);
    } catch {
      return String(value);
    }
  }
  function forward(level, values) {
    try {
      handlers.kwConsole.postMessage(JSON.stringify({ level, text: values.map(describe).join(' ') }));
    } catch {
      // The console must never throw into the page.
    }
  }
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    const original = console[level];
    console[level] = function (...values) {
      forward(level, values);
      return original.apply(this, values);
    };
  }
  window.addEventListener('error', (e) => {
    forward('error', [e.error ?? e.message]);
  });
  window.addEventListener('unhandledrejection', (e) => {
    forward('error', ['Unhandled promise rejection:', e.reason]);
  });
  document.addEventListener('securitypolicyviolation', (e) => {
    forward('error', [`Refused by the content security policy (${e.effectiveDirective}): ${e.blockedURI || 'inline'}`]);
  });

  function bytesToBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  // Every call travels as JSON text with an id; its answer, JSON text { ok } or { error }, comes
  // back by a call of `answer` with that id. An id names this page load too, so that an answer
  // meant for the page before a reload finds no call here.
  const load = Math.random().toString(36).slice(2);
  let lastCall = 0;
  const waiting = new Map();

  async function invoke(name, args = {}) {
    const id = `${load}.${++lastCall}`;
    const message = { id, name: String(name) };
    if (args instanceof Uint8Array) message.bytes = bytesToBase64(args);
    else message.args = args ?? {};
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    let answer;
    try {
      await handlers.kw.postMessage(JSON.stringify(message));
      answer = JSON.parse(await answered);
    } catch (e) {
      waiting.delete(id);
      throw `Command ${message.name} failed: ${e && e.message ? e.message : e}`;
    }
    if (answer === null || typeof answer !== 'object') throw `Command ${message.name} was not answered`;
    if ('error' in answer) throw answer.error;
    return answer.ok;
  }

  // Called by the shell with a call's id and its answer's JSON text.
  function answer(id, text) {
    const resolve = waiting.get(id);
    if (!resolve) return;
    waiting.delete(id);
    resolve(text);
  }

  // Every event reaches every page, so a subscription stays in the page: a round trip to the
  // shell for each would only queue behind other pages' work in the shared web process. The
  // name is checked as the shell checks the names it sends.
  const listeners = new Map();
  let lastListener = 0;
  const eventName = /^[\p{L}\p{N}\-/:_]*$/u;

  function listen(event, handler) {
    const name = String(event);
    if (!eventName.test(name)) {
      return Promise.reject(`invalid args for command event|listen: invalid event name: ${name}`);
    }
    const id = ++lastListener;
    listeners.set(id, { event: name, handler });
    return Promise.resolve(() => {
      listeners.delete(id);
    });
  }

  function emit(event, payload) {
    return invoke('event|emit', { event, payload: payload ?? null });
  }

  // The shell holds this page's events until its scripts have subscribed: the page's modules
  // have run by DOMContentLoaded, and scripts run at the document's end just after it.
  document.addEventListener(
    'DOMContentLoaded',
    () => {
      setTimeout(() => handlers.kwSubscribed.postMessage(''));
    },
    { once: true },
  );

  // Called by the shell with the event name and the payload's JSON text.
  function deliver(event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const [id, listener] of listeners) {
      if (listener.event !== event) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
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

  const api = Object.freeze({
    windowLabel,
    invoke,
    event: Object.freeze({ listen, emit }),
    window: (label) => windowHandles.get(label) ?? null,
    currentWindow: () => windowHandles.get(windowLabel) ?? null,
    windows: () => invoke('window|get_all_windows'),
    opener: Object.freeze({ openUrl: (url) => invoke('opener|open_url', { url }) }),
  });
  Object.defineProperty(window, '__KW__', { value: api, enumerable: true });
  Object.defineProperty(window, '__KW_deliver__', { value: deliver });
  Object.defineProperty(window, '__KW_answer__', { value: answer });
})
