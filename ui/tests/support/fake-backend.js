import { vi } from 'vitest'
import { NativeBackend } from '../../src/backend/native.js'

// A backend whose every operation is a mock; awaited ones resolve with `results[name]` unless a
// test replaces them. The events the controller sets are in `events`.
export function fakeBackend(results = {}) {
  const b = { events: null }
  const names = Object.getOwnPropertyNames(NativeBackend.prototype).filter((n) => n !== 'constructor')
  for (const name of names) b[name] = vi.fn(() => (name in results ? Promise.resolve(results[name]) : undefined))
  b.setEvents = vi.fn((events) => (b.events = events))
  for (const name of ['startListening', 'stopListening', 'logout', 'installUpdate', 'tryRestoreSession'])
    if (!(name in results)) b[name] = vi.fn(() => Promise.resolve())
  b.checkPermissions = vi.fn(() => Promise.resolve(results.checkPermissions ?? { mic: true, screenRecording: true }))
  return b
}
