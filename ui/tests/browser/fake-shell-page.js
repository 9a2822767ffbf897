// A stand-in for the shell's injected global, installed into a page before its scripts run.
// The pages of one browser context share an event hub (a BroadcastChannel), as the shell's
// windows share its event broadcast; every command and window operation is recorded in the
// page as [name, args] under window.__kwFake.calls.
export function installFakeShell({ label, answers }) {
  const hub = new BroadcastChannel('kw-fake-shell')
  const handlers = new Map()
  const calls = []
  const deliver = (name, payload) => {
    for (const h of [...(handlers.get(name) ?? [])]) h({ event: name, payload })
  }
  const broadcast = (name, payload) => {
    hub.postMessage({ name, payload })
    deliver(name, payload)
  }
  hub.onmessage = (e) => deliver(e.data.name, e.data.payload)

  // An answer {reject: X} rejects with X; {hold: V} answers V only once the test releases it.
  const held = new Map()
  const call = (name, args = {}) => {
    calls.push([name, args])
    const answer = answers[name]
    if (answer && typeof answer === 'object' && 'reject' in answer) return Promise.reject(answer.reject)
    if (answer && typeof answer === 'object' && 'hold' in answer)
      return new Promise((resolve) => held.set(name, () => resolve(structuredClone(answer.hold))))
    return Promise.resolve(answer === undefined ? null : structuredClone(answer))
  }
  const release = (name) => {
    held.get(name)?.()
    held.delete(name)
  }

  const listen = (name, handler) => {
    if (!handlers.has(name)) handlers.set(name, new Set())
    handlers.get(name).add(handler)
    return Promise.resolve(() => handlers.get(name).delete(handler))
  }

  const windowOf = (l) =>
    Object.freeze({
      label: l,
      outerPosition: () => call('window|outer_position', { label: l }),
      outerSize: () => call('window|outer_size', { label: l }),
      innerSize: () => call('window|inner_size', { label: l }),
      scaleFactor: () => call('window|scale_factor', { label: l }),
      currentMonitor: () => call('window|current_monitor', { label: l }),
      setSize: (size) => call('window|set_size', { label: l, ...size }),
      setPosition: (pos) => call('window|set_position', { label: l, ...pos }),
      show: () => call('window|show', { label: l }),
      hide: () => call('window|hide', { label: l }),
      startDragging: () => call('window|start_dragging', { label: l }),
      onResized: (handler) => listen('shell:resized', ({ payload }) => payload.label === l && handler(payload)),
    })

  const labels = ['overlay', 'answer', 'settings']
  Object.defineProperty(window, '__KW__', {
    value: Object.freeze({
      windowLabel: label,
      invoke: (name, args) => call(name, args),
      event: Object.freeze({ listen, emit: (name, payload) => (broadcast(name, payload), Promise.resolve()) }),
      window: (l) => (labels.includes(l) ? windowOf(l) : null),
      currentWindow: () => windowOf(label),
      windows: () => Promise.resolve([...labels]),
      opener: Object.freeze({ openUrl: (url) => call('opener|open_url', { url }) }),
    }),
  })
  // The test's side door: a native event as the shell would broadcast it, the record, and
  // the release of a held answer.
  window.__kwFake = { calls, fire: broadcast, release }
}

// The monitor the fake shell reports for every window: one 1920 × 1080 screen at scale 1.
export const fakeMonitor = {
  name: 'screen',
  position: { x: 0, y: 0 },
  size: { width: 1920, height: 1080 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 } },
  scaleFactor: 1,
}
