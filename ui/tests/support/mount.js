import { vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import { fakeShell, flush } from './fake-shell.js'

// Loads the page's modules afresh over a fake shell (so the backend is the native one and
// every command is recorded) and mounts one view. `answers` maps a command to its result,
// or to a function of its arguments; a thrown value rejects.
export async function mountView(path, { label = 'overlay', answers = {}, role } = {}) {
  vi.resetModules()
  const fake = fakeShell({
    label,
    answer: (name, args) => {
      const a = answers[name]
      return typeof a === 'function' ? a(args) : (a ?? null)
    },
  })
  globalThis.__KW__ = fake.shell
  const state = await import('../../src/state/index.js')
  const { controller } = await import('../../src/controller/index.js')
  controller.setRole(role ?? (label === 'overlay' ? 'pill' : label))
  controller.wireBackendEvents()
  const { default: View } = await import(`../../src/views/${path}.vue`)
  const el = document.createElement('div')
  document.body.append(el)
  const app = createApp(View)
  app.mount(el)
  await settle()
  return { fake, el, app, state: state.uiState, s: state, controller, unmount: () => app.unmount() }
}

// Unmounts what mountView mounted and removes the fake shell.
export function unmountView(view) {
  view?.unmount()
  delete globalThis.__KW__
  document.body.innerHTML = ''
  vi.useRealTimers()
}

export const settle = async () => {
  await nextTick()
  if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0)
  else await flush()
  await nextTick()
}
