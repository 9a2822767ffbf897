import { afterEach, describe, expect, it, vi } from 'vitest'
import { NativeBackend, nativeEvents } from '../../src/backend/native.js'
import { deferred, fakeShell, flush } from '../support/fake-shell.js'

const host = () => ({})
const rejecting = () => fakeShell({ answer: () => Promise.reject('native says no') })
const mainDisplay = [{ index: 1, label: 'Main display', isMain: true }]

// [operation, arguments, command, argument object, pattern, result when the command gives `given`]
// pattern: fire (returns at once, failure dropped), await (rejection passed on), or
// ['fallback', value].
const given = { ok: true }
const operations = [
  ['logout', [], 'logout', {}, 'await', undefined],
  ['stopListening', [], 'stop_session', {}, 'await', undefined],
  ['requestAnswer', [], 'request_answer', {}, 'fire'],
  ['cancelAnswer', [], 'cancel_answer', {}, 'fire'],
  ['setAudioSource', ['mic'], 'set_audio_source', { source: 'mic' }, 'fire'],
  ['setInterviewLanguage', ['en'], 'set_interview_language', { context: 'en' }, 'fire'],
  ['setStealthMode', [false], 'set_stealth_mode', { enabled: false }, 'fire'],
  ['saveProfile', [{ directions: [], stack: 'Go', codeLanguage: '', answerStyle: '' }], 'save_profile',
    { profile: { directions: [], stack: 'Go', codeLanguage: '', answerStyle: '' } }, ['fallback', { ok: false }], { ok: true }],
  ['loadProfile', [], 'get_profile', {}, ['fallback', null], given],
  ['renderDiagram', ['graph', 'dark'], 'render_diagram', { source: 'graph', theme: 'dark' }, 'await', given],
  ['checkPermissions', [], 'check_permissions', {}, ['fallback', { mic: true, screenRecording: true }], given],
  ['requestScreenAccess', [], 'request_screen_access', {}, ['fallback', false], given],
  ['requestMicAccess', [], 'request_mic_access', {}, ['fallback', false], given],
  ['listDisplays', [], 'list_displays', {}, ['fallback', mainDisplay], given],
  ['solveScreenshot', [2, 'fix'], 'solve_screenshot', { displayIndex: 2, mode: 'fix' }, 'fire'],
  ['addScreenshot', [3], 'add_screenshot', { displayIndex: 3 }, 'fire'],
  ['dropScreenshot', [7], 'drop_screenshot', { id: 7 }, 'fire'],
  ['clearScreenshots', [], 'clear_screenshots', {}, 'fire'],
  ['explainSelection', ['frag', 'ctx'], 'explain_selection', { fragment: 'frag', context: 'ctx' }, 'fire'],
  ['listDirections', [], 'list_directions', {}, 'await', given],
  ['hide', [], 'hide_window', {}, 'fire'],
  ['quit', [], 'quit_app', {}, 'fire'],
  ['focusForInput', ['overlay'], 'focus_for_input', { label: 'overlay' }, 'fire'],
  ['restoreFloat', ['settings'], 'restore_float', { label: 'settings' }, 'fire'],
  ['centerOnLaunch', [], 'center_overlay_once', {}, 'fire'],
  ['installUpdate', [], 'install_update', {}, 'await', undefined],
  ['pendingUpdate', [], 'pending_update', {}, 'await', given],
  ['openExternal', ['https://kestrowl.app/register'], 'opener|open_url', { url: 'https://kestrowl.app/register' }, 'fire'],
  ['startDrag', [], 'window|start_dragging', { label: 'overlay' }, 'fire'],
  ['resizeTo', [700, 400], 'window|set_size', { label: 'overlay', width: 700, height: 400 }, 'await', undefined],
]

afterEach(() => vi.restoreAllMocks())

describe('NativeBackend operations', () => {
  it.each(operations)('%s sends its command at once and keeps its pattern', async (op, args, command, argObj, pattern, result) => {
    const gate = deferred()
    const fake = fakeShell({ answer: (name) => (name === command ? gate.promise : null) })
    const backend = new NativeBackend(fake.shell, host())
    const ret = backend[op](...args)
    expect(fake.calls.filter(([n]) => !n.startsWith('event|'))).toEqual([[command, argObj]])
    if (pattern === 'fire') {
      expect(ret).toBeUndefined()
      return
    }
    let settled = false
    ret.then(() => (settled = true))
    await flush()
    expect(settled).toBe(false)
    gate.resolve(given)
    await expect(ret).resolves.toEqual(result)
  })

  it.each(operations)('%s when the command rejects', async (op, args, _command, _args, pattern) => {
    const backend = new NativeBackend(rejecting().shell, host())
    const ret = backend[op](...args)
    if (pattern === 'fire') {
      expect(ret).toBeUndefined()
      await flush()
    } else if (pattern === 'await') {
      await expect(ret).rejects.toBe('native says no')
    } else {
      await expect(ret).resolves.toEqual(pattern[1])
    }
  })

  it('a failed shell call that throws at once is dropped too', async () => {
    const fake = fakeShell()
    fake.shell.invoke = () => {
      throw new Error('gone')
    }
    const backend = new NativeBackend(fake.shell, host())
    expect(() => backend.requestAnswer()).not.toThrow()
    await expect(backend.checkPermissions()).resolves.toEqual({ mic: true, screenRecording: true })
  })

  it('innerSize is the physical size over the scale factor', async () => {
    const fake = fakeShell({
      answer: (name) => (name === 'window|inner_size' ? { width: 1960, height: 1040 } : name === 'window|scale_factor' ? 2 : null),
    })
    await expect(new NativeBackend(fake.shell, host()).innerSize()).resolves.toEqual({ width: 980, height: 520 })
  })

  it('pendingUpdate gives null when the command gives nothing', async () => {
    const fake = fakeShell({ answer: () => undefined })
    await expect(new NativeBackend(fake.shell, host()).pendingUpdate()).resolves.toBeNull()
  })
})

describe('NativeBackend sign-in and session start', () => {
  const answers = (map) => (name) => (name in map ? map[name] : null)

  it.each([
    ['login', ['a@b.c', 'pw'], { login: { ok: true, error: null }, me: 3600 }, { ok: true, error: null }, [['login', { email: 'a@b.c', password: 'pw' }], ['me', {}]], 3600],
    ['login', ['a@b.c', 'pw'], { login: { ok: false, error: '#auth-wrong' } }, { ok: false, error: '#auth-wrong' }, [['login', { email: 'a@b.c', password: 'pw' }]], null],
    ['tryRestoreSession', [], { restore_session: true, me: 60 }, true, [['restore_session', {}], ['me', {}]], 60],
    ['tryRestoreSession', [], { restore_session: false }, false, [['restore_session', {}]], null],
  ])('%s %j', async (op, args, map, result, commands, balance) => {
    const fake = fakeShell({ answer: answers(map) })
    const backend = new NativeBackend(fake.shell, host())
    const onBalanceTick = vi.fn()
    backend.setEvents({ onBalanceTick })
    await expect(backend[op](...args)).resolves.toEqual(result)
    await flush()
    expect(fake.calls.filter(([n]) => !n.startsWith('event|'))).toEqual(commands)
    if (balance == null) expect(onBalanceTick).not.toHaveBeenCalled()
    else expect(onBalanceTick).toHaveBeenCalledWith(balance)
  })

  it('a failing balance fetch after sign-in is dropped', async () => {
    const fake = fakeShell({ answer: (name) => (name === 'me' ? Promise.reject('GET /me → 500') : { ok: true, error: null }) })
    const backend = new NativeBackend(fake.shell, host())
    await expect(backend.login('a@b.c', 'pw')).resolves.toEqual({ ok: true, error: null })
    await flush()
  })

  it('startListening hands the balance on before it resolves, and passes a rejection on', async () => {
    const fake = fakeShell({ answer: (name, args) => (args.takeover ? Promise.reject('#active-elsewhere') : 1234) })
    const backend = new NativeBackend(fake.shell, host())
    const onBalanceTick = vi.fn()
    backend.setEvents({ onBalanceTick })
    await backend.startListening()
    expect(onBalanceTick).toHaveBeenCalledWith(1234)
    await expect(backend.startListening(true)).rejects.toBe('#active-elsewhere')
    expect(fake.named('start_session')).toEqual([{ takeover: false }, { takeover: true }])
  })
})

describe('NativeBackend texts of the service', () => {
  // A 10 MB text would take the view seconds to lay out; it arrives cut to what its place shows.
  const huge = 'я'.repeat(10_000_000)
  const cut = (n) => `${'я'.repeat(n)}…`

  it.each([
    ['answer-heard', 'onAnswerHeard', 300],
    ['answer-error', 'onAnswerError', 300],
    ['explain-error', 'onExplainError', 300],
    ['relay-error', 'onRelayError', 300],
    ['account', 'onAccount', 100],
  ])('%s (%s) is cut to %i characters', async (name, callback, n) => {
    const fake = fakeShell()
    const backend = new NativeBackend(fake.shell, host())
    await flush()
    const got = vi.fn()
    backend.setEvents({ [callback]: got })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    fake.fire(name, huge)
    fake.fire(name, 'short')
    expect(got.mock.calls).toEqual([[cut(n)], ['short']])
  })

  it('cuts a sign-in refusal, a rejection and direction names', async () => {
    const fake = fakeShell({
      answer: (name) => {
        if (name === 'me') return Promise.reject(huge)
        if (name === 'login') return { ok: false, error: huge }
        return [{ key: 'k', name: huge }, { key: 'go', name: 'Go' }]
      },
    })
    const backend = new NativeBackend(fake.shell, host())
    await expect(backend.login('a@b.c', 'pw')).resolves.toEqual({ ok: false, error: cut(300) })
    await expect(backend.listDirections()).resolves.toEqual([{ key: 'k', name: cut(100) }, { key: 'go', name: 'Go' }])
    await expect(backend.invoke('me')).rejects.toBe(cut(300))
  })
})

describe('NativeBackend events', () => {
  it('subscribes to the 25 events in order and turns each into its callback', async () => {
    const fake = fakeShell()
    const backend = new NativeBackend(fake.shell, host())
    await flush()
    expect(fake.listened).toEqual(nativeEvents.map(([name]) => name))
    expect(fake.listened).toHaveLength(25)

    const got = []
    const events = Object.fromEntries(nativeEvents.map(([, cb]) => [cb, (...a) => got.push([cb, ...a])]))
    backend.setEvents(events)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const table = [
      ['balance', 5, ['onBalanceTick', 5]],
      ['pass', 1700000000000, ['onPass', 1700000000000]],
      ['account', 'a@b.c', ['onAccount', 'a@b.c']],
      ['level', 0.5, ['onLevel', 0.5]],
      ['answer-open', null, ['onAnswerOpen']],
      ['answer-heard', 'q', ['onAnswerHeard', 'q']],
      ['answer-screenshot', 'iVBOR', ['onAnswerScreenshot', 'data:image/png;base64,iVBOR']],
      ['shot-added', { id: 1, index: 1, thumb: 't' }, ['onShotAdded', { id: 1, index: 1, thumb: 't' }]],
      ['shot-dropped', 1, ['onShotDropped', 1]],
      ['shot-unchanged', null, ['onShotUnchanged']],
      ['shots-cleared', null, ['onShotsCleared']],
      ['answer-token', 'tok', ['onAnswerToken', 'tok']],
      ['answer-done', '', ['onAnswerDone']],
      ['answer-error', '#answer-failed', ['onAnswerError', '#answer-failed']],
      ['answer-queued', null, ['onAnswerQueued']],
      ['explain-token', 'x', ['onExplainToken', 'x']],
      ['explain-done', '', ['onExplainDone']],
      ['explain-error', 'e', ['onExplainError', 'e']],
      ['transcript', { finalTail: 'a', finalLen: 1, partialTail: '', freshFrom: 0 }, ['onTranscript', { finalTail: 'a', finalLen: 1, partialTail: '', freshFrom: 0 }]],
      ['relay-error', '#no-audio', ['onRelayError', '#no-audio']],
      ['session-ended', 'auth', ['onSessionEnded', 'auth']],
      ['signed-out', null, ['onSignedOut']],
      ['hotkey', 'answer', ['onHotkey', 'answer']],
      ['update-ready', '1.6.0', ['onUpdateReady', '1.6.0']],
      ['sign-in-not-kept', null, ['onSignInNotKept']],
    ]
    for (const [name, payload] of table) fake.fire(name, payload)
    expect(got).toEqual(table.map(([, , call]) => call))
    expect(warn).toHaveBeenCalledWith('[relay]', '#no-audio')
  })

  it('drops an event whose callback is not set', async () => {
    const fake = fakeShell()
    const backend = new NativeBackend(fake.shell, host())
    await flush()
    backend.setEvents({})
    expect(() => fake.fire('answer-token', 'x')).not.toThrow()
  })

  it('a second construction leaves every event subscribed once', async () => {
    const fake = fakeShell()
    const page = host()
    new NativeBackend(fake.shell, page)
    await flush()
    new NativeBackend(fake.shell, page)
    await flush()
    for (const [name] of nativeEvents) expect(fake.count(name), name).toBe(1)
  })

  it('a second construction releases subscriptions of the first that complete late', async () => {
    const fake = fakeShell()
    const listen = fake.shell.event.listen
    const held = []
    fake.shell.event.listen = (name, handler) =>
      new Promise((resolve) => held.push(() => resolve(listen(name, handler))))
    const page = host()
    new NativeBackend(fake.shell, page)
    fake.shell.event.listen = listen
    new NativeBackend(fake.shell, page)
    await flush()
    // The first construction's subscriptions complete only now, after the second's.
    for (const release of held) release()
    await flush()
    for (const [name] of nativeEvents) expect(fake.count(name), name).toBe(1)
    expect(page.__kwUnlisten).toHaveLength(25)
  })
})
