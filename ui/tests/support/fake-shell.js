// A recording stand-in for the shell's injected global (window.__KW__), for unit tests.
// Every invoke and window operation is recorded as [name, args]; results come from `answer`.

export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

export function fakeShell({ label = 'overlay', answer = () => null, windows = ['overlay', 'answer', 'settings'] } = {}) {
  const calls = []
  const handlers = new Map()
  const listened = []
  const unlistened = []

  const call = (name, args) => {
    calls.push([name, args])
    try {
      return Promise.resolve(answer(name, args))
    } catch (e) {
      return Promise.reject(e)
    }
  }

  const windowOf = (l) => ({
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

  function listen(name, handler) {
    listened.push(name)
    const list = handlers.get(name) ?? []
    list.push(handler)
    handlers.set(name, list)
    return Promise.resolve(() => {
      unlistened.push(name)
      handlers.set(
        name,
        (handlers.get(name) ?? []).filter((h) => h !== handler),
      )
    })
  }

  const shell = {
    windowLabel: label,
    invoke: (name, args = {}) => call(name, args),
    event: {
      listen,
      emit: (name, payload) => {
        calls.push(['event|emit', { name, payload }])
        fire(name, payload)
        return Promise.resolve()
      },
    },
    window: (l) => (windows.includes(l) ? windowOf(l) : null),
    currentWindow: () => windowOf(label),
    windows: () => Promise.resolve([...windows]),
    opener: { openUrl: (url) => call('opener|open_url', { url }) },
  }

  function fire(name, payload) {
    for (const h of handlers.get(name) ?? []) h({ event: name, payload })
  }

  const count = (name) => (handlers.get(name) ?? []).length
  const named = (name) => calls.filter(([n]) => n === name).map(([, a]) => a)

  return { shell, calls, fire, count, named, listened, unlistened }
}

export const flush = () => new Promise((resolve) => setTimeout(resolve, 0))
