import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createController, freshText } from '../../src/controller/index.js'
import { createUiState, setLocale, t } from '../../src/state/index.js'
import { fakeBackend } from '../support/fake-backend.js'
import { deferred, fakeShell } from '../support/fake-shell.js'

let state, backend, c

function setup({ role = 'pill', shell = null, results } = {}) {
  state = createUiState()
  backend = fakeBackend(results)
  c = createController({ state, backend, shell })
  c.setRole(role)
  c.wireBackendEvents()
  return backend.events
}

const ev = () => backend.events
const settle = () => vi.advanceTimersByTimeAsync(0)

async function listeningSession() {
  c.beginSession()
  await settle()
  ev().onTranscript({ finalTail: 'what is a monad', finalLen: 15, partialTail: '', freshFrom: 0 })
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  setLocale('en')
})
afterEach(() => vi.useRealTimers())

describe('session', () => {
  it('start goes to listening and counts seconds', async () => {
    setup()
    const start = deferred()
    backend.startListening.mockReturnValue(start.promise)
    c.beginSession()
    expect(state.session).toBe('recording')
    expect(state.statusMessage).toBe('status.starting')
    expect(backend.startListening).toHaveBeenCalledWith(false)
    await vi.advanceTimersByTimeAsync(2000)
    expect(state.elapsedSeconds).toBe(2)
    start.resolve()
    await settle()
    expect(state.statusMessage).toBe('status.listening')
    c.beginSession()
    expect(backend.startListening).toHaveBeenCalledTimes(1)
  })

  it('"#active-elsewhere" offers the takeover, and Continue starts with takeover', async () => {
    setup()
    backend.startListening.mockReturnValueOnce(Promise.reject('#active-elsewhere'))
    c.beginSession()
    await settle()
    expect(state).toMatchObject({ session: 'idle', takeoverPrompt: true, statusMessage: 'status.pressStart' })
    await vi.advanceTimersByTimeAsync(3000)
    expect(state.elapsedSeconds).toBe(0)
    c.acceptTakeover()
    expect(state.takeoverPrompt).toBe(false)
    expect(backend.startListening).toHaveBeenLastCalledWith(true)
  })

  it.each([
    ['#session-failed', 'Couldn’t start the session.'],
    ['network: connection refused', 'Couldn’t reach the server. Try again.'],
    ['POST /auth/refresh → 503 Service Unavailable', 'The service is unavailable right now. Try again shortly.'],
    ['bad response: error decoding response body', 'Couldn’t read the server’s reply. Try again.'],
    ['Balance exhausted', 'Balance exhausted'],
    [new Error('not a text'), 'Couldn’t start the session.'],
  ])('a start rejected with %o shows %s', async (e, text) => {
    setup()
    backend.startListening.mockReturnValueOnce(Promise.reject(e))
    c.beginSession()
    await settle()
    expect(state.session).toBe('idle')
    expect(state.statusMessage).toBe(text)
  })

  it('stopping while the start is in flight stops the native session once it has started', async () => {
    setup()
    const start = deferred()
    backend.startListening.mockReturnValue(start.promise)
    c.beginSession()
    c.endSession()
    expect(backend.stopListening).toHaveBeenCalledTimes(1)
    start.resolve()
    await settle()
    expect(backend.stopListening).toHaveBeenCalledTimes(2)
    expect(state.session).toBe('idle')
    expect(state.statusMessage).toBe('status.stopped')
  })

  it('a start of an ended session that fails late leaves the newer session alone', async () => {
    setup()
    const first = deferred()
    backend.startListening.mockReturnValueOnce(first.promise)
    c.beginSession()
    c.endSession()
    c.beginSession()
    await settle()
    first.reject('#session-failed')
    await settle()
    expect(state.session).toBe('recording')
    expect(state.statusMessage).toBe('status.listening')
    expect(backend.stopListening).toHaveBeenCalledTimes(1)
  })

  it('endSession clears the session state from any state', async () => {
    setup()
    await listeningSession()
    state.audioLevel = 0.7
    state.relayError = 'x'
    c.endSession()
    expect(state).toMatchObject({ session: 'idle', audioLevel: 0, relayError: '', statusMessage: 'status.stopped' })
    expect(state.transcript).toEqual({ finalTail: '', finalLen: 0, partialTail: '', freshFrom: 0 })
    expect(backend.cancelAnswer).toHaveBeenCalled()
  })

  it('the deferred update installs only after the session has stopped', async () => {
    setup()
    await listeningSession()
    c.restartForUpdate()
    expect(state.updateRestartPending).toBe(true)
    expect(backend.installUpdate).not.toHaveBeenCalled()
    const stop = deferred()
    backend.stopListening.mockReturnValue(stop.promise)
    c.endSession()
    expect(state.updateRestartPending).toBe(false)
    await settle()
    expect(backend.installUpdate).not.toHaveBeenCalled()
    stop.resolve()
    await settle()
    expect(backend.installUpdate).toHaveBeenCalledTimes(1)
  })

  it('restart while idle installs at once; dismiss cancels the deferral', async () => {
    setup()
    c.restartForUpdate()
    expect(backend.installUpdate).toHaveBeenCalledTimes(1)
    await listeningSession()
    state.updateReadyVersion = '1.6.0'
    c.restartForUpdate()
    c.dismissUpdate()
    expect(state).toMatchObject({ updateRestartPending: false, updateDismissedVersion: '1.6.0' })
    c.endSession()
    await settle()
    expect(backend.installUpdate).toHaveBeenCalledTimes(1)
  })

  it('a failed install shows its text; Restart tries the held update again; closing hides it like any banner', async () => {
    setup()
    ev().onUpdateReady('1.6.0')
    backend.installUpdate.mockReturnValueOnce(Promise.reject('read-only folder'))
    c.restartForUpdate()
    await settle()
    expect(state).toMatchObject({ updateError: 'read-only folder', updateReadyVersion: '1.6.0' })
    backend.installUpdate.mockReturnValueOnce(Promise.reject('still read-only'))
    c.restartForUpdate()
    expect(state.updateError).toBe('')
    await settle()
    expect(backend.installUpdate).toHaveBeenCalledTimes(2)
    expect(state).toMatchObject({ updateError: 'still read-only', updateReadyVersion: '1.6.0' })
    c.dismissUpdate()
    expect(state).toMatchObject({ updateError: '', updateReadyVersion: '1.6.0', updateDismissedVersion: '1.6.0' })
    ev().onUpdateReady('1.6.1')
    expect(state).toMatchObject({ updateReadyVersion: '1.6.1', updateError: '' })
  })

  it('a deferred install that fails shows its text too; one that answers clears the version', async () => {
    setup()
    ev().onUpdateReady('1.6.0')
    await listeningSession()
    c.restartForUpdate()
    backend.installUpdate.mockReturnValueOnce(Promise.reject('disk full'))
    c.endSession()
    await settle()
    expect(state.updateError).toBe('disk full')
    ev().onUpdateReady('1.6.1')
    expect(state.updateError).toBe('')
    backend.installUpdate.mockReturnValueOnce(Promise.resolve(null))
    c.restartForUpdate()
    await settle()
    expect(state.updateReadyVersion).toBe('')
  })

  it('session-ended ends a running session in the overlay page only', async () => {
    setup()
    await listeningSession()
    ev().onSessionEnded('balance')
    expect(state.session).toBe('idle')
  })

  it.each([
    ['ended', 'The service ended the session', 'Сервис завершил сессию'],
    ['balance', 'Session ended — check the balance', 'Сессия завершена — проверьте баланс'],
    ['lost', 'Service not answering — session ended', 'Сервис не отвечает — сессия завершена'],
  ])('session-ended "%s" stops listening and the status says why, in both languages', async (reason, en, ru) => {
    setup()
    await listeningSession()
    ev().onSessionEnded(reason)
    expect(state.session).toBe('idle')
    expect(backend.stopListening).toHaveBeenCalledTimes(1)
    expect(t(state.statusMessage)).toBe(en)
    setLocale('ru')
    await vi.advanceTimersByTimeAsync(10_000) // the reason stays until the next action
    expect(t(state.statusMessage)).toBe(ru)
  })

  const signInRefused = 'Your sign-in is no longer valid. Sign in again.'

  it.each([
    ['session-ended "auth"', () => ev().onSessionEnded('auth')],
    ['signed-out', () => ev().onSignedOut()],
  ])('%s while listening ends it and brings the sign-in form back, saying why', async (_, fire) => {
    setup()
    state.view = 'overlay'
    state.email = 'a@b.c'
    state.profile.stack = 'Go'
    await listeningSession()
    fire()
    expect(state).toMatchObject({ session: 'idle', view: 'login', email: 'a@b.c', loginError: signInRefused })
    expect(state.profile.stack).toBe('')
    expect(backend.stopListening).toHaveBeenCalledTimes(1)
    fire() // the other report of the same refusal changes nothing
    expect(backend.stopListening).toHaveBeenCalledTimes(1)
  })

  it('the relay\'s last word before the sign-in was refused is gone once signed in again', async () => {
    setup({ results: { login: { ok: true, error: null } } })
    state.view = 'overlay'
    await listeningSession()
    ev().onSignedOut()
    ev().onRelayError('session expired: session expired') // the relay found the refusal too
    await c.signIn('a@b.c', 'pw')
    expect(state).toMatchObject({ view: 'overlay', relayError: '', loginError: '' })
  })

  it.each(['not signed in', 'session expired'])('a start rejected with "%s" brings the sign-in form back', async (e) => {
    setup()
    state.view = 'overlay'
    setLocale('ru')
    backend.startListening.mockReturnValueOnce(Promise.reject(e))
    c.beginSession()
    await settle()
    expect(state).toMatchObject({ session: 'idle', view: 'login', loginError: 'Вход больше не действует. Войдите снова.' })
  })

  it('signed-out brings the form back from the settings view too; the other pages leave it to the overlay', () => {
    setup()
    state.view = 'settings'
    ev().onSignedOut()
    expect(state).toMatchObject({ view: 'login', loginError: signInRefused })
    for (const role of ['answer', 'settings']) {
      setup({ role })
      state.view = 'overlay'
      ev().onSignedOut()
      ev().onSessionEnded('auth')
      expect(state).toMatchObject({ view: 'overlay', loginError: '' })
    }
  })
})

describe('fresh text', () => {
  it.each([
    ['mark before the tail: the whole tail', { finalTail: 'cdef', finalLen: 6, partialTail: ' gh', freshFrom: 1 }, 'cdef gh'],
    ['mark inside the tail', { finalTail: 'cdef', finalLen: 6, partialTail: '', freshFrom: 4 }, 'ef'],
    ['mark at the end: only the partial', { finalTail: 'cdef', finalLen: 6, partialTail: ' x', freshFrom: 6 }, ' x'],
    ['characters beyond the BMP count once', { finalTail: 'ab😀', finalLen: 3, partialTail: '', freshFrom: 1 }, 'b😀'],
    ['a tail of emoji cut at a mark', { finalTail: '😀😀😀', finalLen: 5, partialTail: '!', freshFrom: 4 }, '😀!'],
  ])('%s', (_, tr, fresh) => expect(freshText(tr)).toBe(fresh))
})

describe('answers', () => {
  it('nothing heard flashes for 4 s and sends nothing', async () => {
    setup()
    c.beginSession()
    await settle()
    ev().onTranscript({ finalTail: '  ', finalLen: 2, partialTail: ' ', freshFrom: 0 })
    c.askAnswer()
    expect(state.statusMessage).toBe('Nothing heard yet — wait for the transcript.')
    expect(backend.requestAnswer).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(4000)
    expect(state.statusMessage).toBe('status.listening')
  })

  it('asking while an answer streams sends one more request and keeps the status', async () => {
    setup()
    await listeningSession()
    c.askAnswer()
    expect(state).toMatchObject({ session: 'streaming', statusMessage: 'status.answering' })
    ev().onAnswerOpen()
    expect(state.answer.isStreaming).toBe(true)
    ev().onAnswerToken('A monad is')
    c.askAnswer()
    expect(backend.requestAnswer).toHaveBeenCalledTimes(2)
    expect(state.statusMessage).toBe('status.answering')
    ev().onAnswerQueued()
    expect(state.statusMessage).toBe('status.queued')
  })

  it('a solve during an answer archives it and returns to recording when done', async () => {
    setup()
    await listeningSession()
    state.solveMode = 'fix'
    c.askAnswer()
    ev().onAnswerOpen()
    ev().onAnswerHeard('What is a monad?')
    ev().onAnswerToken('A monad is a monoid')
    c.solveScreen(2)
    expect(state.answerLog).toEqual([{ heard: 'What is a monad?', markdown: 'A monad is a monoid', mode: '' }])
    expect(state.answer).toMatchObject({ markdown: '', mode: 'fix', isStreaming: true, visible: true })
    expect(backend.solveScreenshot).toHaveBeenCalledWith(2, 'fix')
    expect(state.statusMessage).toBe('status.solving')
    ev().onAnswerOpen()
    ev().onAnswerToken('Fixed.')
    ev().onAnswerDone()
    expect(state.session).toBe('recording')
    expect(state.answer.isStreaming).toBe(false)
    expect(state.statusMessage).toBe('status.done')
  })

  it('keeps at most 20 archived answers and never archives an empty one', () => {
    setup()
    for (let i = 1; i <= 21; i += 1) {
      state.answer.markdown = `answer ${i}`
      c.archiveAnswer()
    }
    c.archiveAnswer()
    state.answer.markdown = ' \n '
    c.archiveAnswer()
    expect(state.answerLog).toHaveLength(20)
    expect(state.answerLog[0].markdown).toBe('answer 2')
    expect(state.answerLog[19].markdown).toBe('answer 21')
  })

  it('an answer error while streaming ends the stream with its text', async () => {
    setup()
    await listeningSession()
    c.askAnswer()
    ev().onAnswerError('#not-signed-in')
    expect(state).toMatchObject({ session: 'recording', statusMessage: 'Not signed in.' })
    expect(state.answer).toMatchObject({ isStreaming: false, error: 'Not signed in.' })
  })

  // A stream that broke off: what came stays, and the card and the status line say so.
  it.each([
    ['en', 'The answer was cut off — ask again.'],
    ['ru', 'Ответ оборвался — спросите ещё раз.'],
  ])('a cut answer keeps what came and says so (%s)', async (locale, text) => {
    for (const role of ['pill', 'answer']) {
      setup({ role })
      setLocale(locale)
      if (role === 'pill') {
        await listeningSession()
        c.askAnswer()
      } else {
        ev().onAnswerOpen()
      }
      ev().onAnswerToken('A token bucket')
      ev().onAnswerError('#answer-cut')
      expect(state.answer).toMatchObject({ isStreaming: false, markdown: 'A token bucket', error: text })
      if (role === 'pill') expect(state).toMatchObject({ session: 'recording', statusMessage: text })
    }
    setup({ role: 'answer' })
    setLocale(locale)
    c.explainFragment('RAII', 'context', 1)
    ev().onExplainToken('Resource')
    ev().onExplainError('#answer-cut')
    expect(state.explains[0]).toMatchObject({ markdown: 'Resource', isStreaming: false, error: text })
  })

  // One mapping from a failure's cause to the page's words, wherever the failure shows.
  it.each([
    ['network: error reading response body: timed out: nothing received for 90 s', 'Не удалось связаться с сервером. Попробуйте ещё раз.'],
    ['bad response: error decoding response body', 'Не удалось прочитать ответ сервера. Попробуйте ещё раз.'],
    ['POST /auth/refresh → 503 Service Unavailable', 'Сервис сейчас недоступен. Попробуйте чуть позже.'],
    ['#answer-cut', 'Ответ оборвался — спросите ещё раз.'],
  ])('every place tells %s in the page\'s language', async (failure, text) => {
    const places = {
      'session start': async () => {
        backend.startListening.mockReturnValueOnce(Promise.reject(failure))
        c.beginSession()
        await settle()
        return [state.statusMessage]
      },
      answer: async () => {
        await listeningSession()
        c.askAnswer()
        ev().onAnswerError(failure)
        return [state.answer.error, state.statusMessage]
      },
      solve: async () => {
        await listeningSession()
        c.solveScreen(1)
        ev().onAnswerError(failure)
        return [state.answer.error, state.statusMessage]
      },
      explanation: async () => {
        c.explainFragment('RAII', 'context', 1)
        ev().onExplainError(failure)
        return [state.explains[0].error]
      },
      'relay banner': async () => {
        ev().onRelayError(failure)
        return [state.relayError]
      },
    }
    for (const [place, show] of Object.entries(places)) {
      setup()
      setLocale('ru')
      for (const shown of await show()) expect(shown, place).toBe(text)
    }
  })

  it('cancelStreaming returns to the state before the stream', async () => {
    setup()
    await listeningSession()
    c.askAnswer()
    c.cancelStreaming()
    expect(state).toMatchObject({ session: 'recording', statusMessage: 'status.listening' })
    expect(state.answer.isStreaming).toBe(false)
  })

  it('walks the history and deletes entries', () => {
    setup()
    state.answerLog.push({ heard: '', markdown: 'one', mode: '' }, { heard: '', markdown: 'two', mode: '' })
    c.showNextAnswer()
    expect(state.answerPos).toBe(-1)
    c.showPrevAnswer()
    expect(state.answerPos).toBe(1)
    c.showPrevAnswer()
    c.showPrevAnswer()
    expect(state.answerPos).toBe(0)
    c.showNextAnswer()
    c.showNextAnswer()
    expect(state.answerPos).toBe(-1)
    c.showPrevAnswer()
    c.deleteAnswer()
    expect(state.answerLog.map((a) => a.markdown)).toEqual(['one'])
    expect(state.answerPos).toBe(-1)
  })

  it('deleting the last answer hides the answer in every window', () => {
    const fake = fakeShell()
    setup({ shell: fake.shell })
    state.answer.visible = true
    state.answer.markdown = 'only'
    c.deleteAnswer()
    expect(state.answer.visible).toBe(false)
    expect(fake.named('event|emit')).toEqual([{ name: 'kw:answer-visible', payload: false }])
  })
})

describe('screens', () => {
  it('a fifth screen is refused with a flash', async () => {
    setup()
    await listeningSession()
    for (let id = 1; id <= 4; id += 1) ev().onShotAdded({ id, index: id, thumb: `t${id}` })
    expect(state.statusMessage).toBe('Screens queued: 4')
    c.addScreen(1)
    expect(state.statusMessage).toBe('One solve takes at most: 5')
    expect(backend.addScreenshot).not.toHaveBeenCalled()
  })

  it('a known shot changes nothing; shots stay sorted by index', () => {
    setup()
    ev().onShotAdded({ id: 2, index: 2, thumb: 'b' })
    ev().onShotAdded({ id: 1, index: 1, thumb: 'a' })
    c.setStatus('status.ready')
    ev().onShotAdded({ id: 1, index: 1, thumb: 'a' })
    expect(state.shots.map((s) => s.id)).toEqual([1, 2])
    expect(state.statusMessage).toBe('status.ready')
    ev().onAnswerScreenshot('data:image/png;base64,X')
    expect(state.answer.screenshots).toEqual(['a', 'b'])
    ev().onShotDropped(1)
    expect(state.shots.map((s) => s.id)).toEqual([2])
  })

  it('the hotkeys read the stored display; a fraction counts as 1', async () => {
    setup()
    await listeningSession()
    state.view = 'overlay'
    localStorage.setItem('kw-screenshot-display', '2')
    ev().onHotkey('add-screen')
    localStorage.setItem('kw-screenshot-display', '2.5')
    ev().onHotkey('screenshot')
    expect(backend.addScreenshot).toHaveBeenCalledWith(2)
    expect(backend.solveScreenshot).toHaveBeenCalledWith(1, 'auto')
  })
})

describe('status line', () => {
  it('a flash that another status replaced does not revert it', async () => {
    setup()
    c.flashStatus('status.done')
    await vi.advanceTimersByTimeAsync(1000)
    c.setStatus('status.queued')
    await vi.advanceTimersByTimeAsync(5000)
    expect(state.statusMessage).toBe('status.queued')
    c.flashStatus('status.done', 100)
    await vi.advanceTimersByTimeAsync(100)
    expect(state.statusMessage).toBe('status.ready')
  })
})

describe('sign-in and start-up', () => {
  // Only a refusal of what was typed outlines the fields; the service's or the network's
  // failures, and refusals of another kind, leave them as they are.
  it.each([
    [{ ok: true, error: null }, 'overlay', '', false],
    [{ ok: false, error: '#auth-wrong' }, 'login', 'Wrong email or password. Try again or reset it.', true],
    [{ ok: false, error: '#auth-invalid' }, 'login', 'Invalid email or password.', true],
    [{ ok: false, error: '#auth-throttled' }, 'login', 'Too many attempts — try again shortly.', false],
    [{ ok: false, error: 'Account locked' }, 'login', 'Account locked', false],
    [{ ok: false, error: null }, 'login', 'Sign-in failed. Try again.', false],
    [{ rejects: 'network: error sending request for url (x): timed out' }, 'login', 'Couldn’t reach the server. Try again.', false],
    [{ rejects: 'bad response: error decoding response body' }, 'login', 'Couldn’t read the server’s reply. Try again.', false],
    [{ rejects: new Error('bridge gone') }, 'login', 'Couldn’t reach the server. Try again.', false],
  ])('login answered %o', async (answer, view, error, fieldsInvalid) => {
    setup()
    state.view = 'login'
    state.loginFieldsInvalid = !fieldsInvalid // what an earlier attempt left
    backend.login.mockImplementation(() => ('rejects' in answer ? Promise.reject(answer.rejects) : Promise.resolve(answer)))
    await c.signIn('a@b.c', 'pw')
    expect(state).toMatchObject({ view, loginError: error, loginFieldsInvalid: fieldsInvalid, email: 'a@b.c', signingIn: false })
    expect(backend.loadProfile).toHaveBeenCalledTimes(view === 'overlay' ? 1 : 0)
  })

  it('a sign-in shows that it runs, and takes no second one meanwhile', async () => {
    setup()
    state.view = 'login'
    const reply = deferred()
    backend.login.mockReturnValue(reply.promise)
    const first = c.signIn('a@b.c', 'pw')
    expect(state.signingIn).toBe(true)
    await c.signIn('a@b.c', 'pw')
    expect(backend.login).toHaveBeenCalledTimes(1)
    reply.resolve({ ok: false, error: '#auth-wrong' })
    await first
    expect(state.signingIn).toBe(false)
  })

  it('boot pushes the preferences first, then restores the sign-in', async () => {
    localStorage.setItem('kw-settings', '{"audioSource":"Microphone","interviewLanguage":"English","stealthMode":false}')
    setup({ results: { pendingUpdate: '1.6.0', tryRestoreSession: true, loadProfile: { directions: ['go'], stack: 'Go', codeLanguage: 'Go' } } })
    await c.bootOverlay()
    await settle()
    const order = ['setInterviewLanguage', 'setAudioSource', 'setStealthMode', 'pendingUpdate', 'tryRestoreSession']
    const firstCalls = order.map((n) => backend[n].mock.invocationCallOrder[0])
    expect(firstCalls).toEqual([...firstCalls].sort((a, b) => a - b))
    expect(backend.setInterviewLanguage).toHaveBeenCalledWith('en')
    expect(backend.setAudioSource).toHaveBeenCalledWith('mic')
    expect(backend.setStealthMode).toHaveBeenCalledWith(false)
    expect(state).toMatchObject({ view: 'overlay', updateReadyVersion: '1.6.0', statusMessage: 'status.pressStart' })
    expect(state.profile).toEqual({ directions: ['go'], stack: 'Go', preferredLanguage: 'Go', answerStyle: '' })
  })

  // Held, the permission check keeps the toolbar back: shown before it answers, the toolbar
  // would carry a banner it drops a moment later and the overlay would be fitted twice.
  it.each(['signIn', 'bootOverlay'])('%s shows the toolbar once the permission check has answered', async (step) => {
    setup({ results: { tryRestoreSession: true, login: { ok: true, error: null } } })
    state.view = 'login'
    const check = deferred()
    backend.checkPermissions.mockReturnValue(check.promise)
    const done = step === 'signIn' ? c.signIn('a@b.c', 'pw') : c.bootOverlay()
    await settle()
    expect(state.view).toBe('login')
    check.resolve({ mic: true, screenRecording: true })
    await done
    expect(state).toMatchObject({ view: 'overlay', permissions: { mic: true, screenAudio: true }, statusMessage: 'status.pressStart' })
    expect(backend.loadProfile).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['network: error sending request for url (x): timed out: no reply within 30 s', 'Couldn’t reach the server. Try again.'],
    ['bad response: error decoding response body', 'Couldn’t read the server’s reply. Try again.'],
    ['POST /auth/refresh → 503 Service Unavailable', 'The service is unavailable right now. Try again shortly.'],
    ['POST /auth/refresh → 429 Too Many Requests', 'The service is unavailable right now. Try again shortly.'],
  ])('a failed restore shows the sign-in form with why, the fields not outlined: %s', async (rejection, error) => {
    setup()
    backend.tryRestoreSession.mockReturnValue(Promise.reject(rejection))
    await c.bootOverlay()
    expect(state).toMatchObject({ view: 'login', loginError: error, loginFieldsInvalid: false })
  })

  it.each([
    ['System audio', 'system', 'Русский', 'ru'],
    ['Both', 'both', 'English', 'en'],
    ['Speakers', 'system', 'Deutsch', ''],
  ])('pushes %s as %s and %s as %o', (source, code, language, lang) => {
    setup()
    Object.assign(state, { audioSource: source, interviewLanguage: language })
    c.pushAudioSource()
    c.pushInterviewLanguage()
    expect(backend.setAudioSource).toHaveBeenCalledWith(code)
    expect(backend.setInterviewLanguage).toHaveBeenCalledWith(lang)
  })

  it('sign-out ends the session, signs out and clears the account', async () => {
    setup()
    await listeningSession()
    state.view = 'overlay'
    state.email = 'a@b.c'
    state.profile.stack = 'Go'
    c.signOut()
    expect(state).toMatchObject({ session: 'idle', view: 'login', email: '' })
    expect(state.profile.stack).toBe('')
    expect(backend.logout).toHaveBeenCalled()
  })
})

describe('permissions', () => {
  // [audio source, permissions before, the request's answer, permissions after, requested, opened]
  it.each([
    ['Both', { mic: true, screenRecording: false }, true, { mic: true, screenRecording: false }, 'requestScreenAccess', null],
    ['Both', { mic: true, screenRecording: false }, false, { mic: true, screenRecording: true }, 'requestScreenAccess', null],
    ['Both', { mic: true, screenRecording: false }, false, { mic: true, screenRecording: false }, 'requestScreenAccess', 'ms-settings:privacy-microphone'],
    ['System audio', { mic: false, screenRecording: true }, false, { mic: false, screenRecording: true }, null, 'ms-settings:privacy-microphone'],
    ['Microphone', { mic: false, screenRecording: false }, false, { mic: false, screenRecording: false }, 'requestMicAccess', 'ms-settings:privacy-microphone'],
    ['Microphone', { mic: false, screenRecording: false }, true, { mic: false, screenRecording: false }, 'requestMicAccess', null],
  ])('%s with %o', async (source, before, granted, after, requested, opened) => {
    setup()
    state.audioSource = source
    backend.checkPermissions.mockResolvedValueOnce(before)
    await c.refreshPermissions()
    backend.checkPermissions.mockResolvedValue(after)
    backend.requestScreenAccess.mockResolvedValue(granted)
    backend.requestMicAccess.mockResolvedValue(granted)
    await c.fixPermissions()
    for (const name of ['requestScreenAccess', 'requestMicAccess'])
      expect(backend[name]).toHaveBeenCalledTimes(name === requested ? 1 : 0)
    if (opened) expect(backend.openExternal).toHaveBeenCalledWith(opened)
    else expect(backend.openExternal).not.toHaveBeenCalled()
  })
})

describe('profile and task mode', () => {
  it('saves the trimmed profile and shows "saved" for 2.2 s', async () => {
    setup({ results: { saveProfile: { ok: true }, loadProfile: {} } })
    await c.reloadProfile()
    state.profile = { directions: ['go'], stack: ' Go ', preferredLanguage: ' Rust', answerStyle: 'short ' }
    await c.submitProfile()
    expect(backend.saveProfile).toHaveBeenCalledWith({ directions: ['go'], stack: 'Go', codeLanguage: 'Rust', answerStyle: 'short' })
    expect(state.saveState).toBe('saved')
    await vi.advanceTimersByTimeAsync(2199)
    expect(state.saveState).toBe('saved')
    await vi.advanceTimersByTimeAsync(1)
    expect(state.saveState).toBe('idle')
    backend.saveProfile.mockResolvedValue({ ok: false })
    await c.submitProfile()
    expect(state.saveState).toBe('error')
  })

  it('two quick saves keep "saved" until 2.2 s after the later one', async () => {
    setup({ results: { loadProfile: {} } })
    await c.reloadProfile()
    const first = deferred()
    const second = deferred()
    backend.saveProfile.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise)
    c.submitProfile()
    c.submitProfile()
    first.resolve({ ok: true })
    await vi.advanceTimersByTimeAsync(1000)
    second.resolve({ ok: true })
    await vi.advanceTimersByTimeAsync(2199)
    expect(state.saveState).toBe('saved')
    await vi.advanceTimersByTimeAsync(1)
    expect(state.saveState).toBe('idle')
  })

  it('an opening while the profile loop runs joins it', async () => {
    setup()
    backend.loadProfile.mockRejectedValueOnce('#not-signed-in').mockResolvedValue({ directions: [], stack: 'Go' })
    const a = c.reloadProfileWithRetry()
    const b = c.reloadProfileWithRetry()
    await vi.advanceTimersByTimeAsync(600)
    await expect(a).resolves.toBe(true)
    await expect(b).resolves.toBe(true)
    expect(backend.loadProfile).toHaveBeenCalledTimes(2)
    await c.reloadProfileWithRetry()
    expect(backend.loadProfile).toHaveBeenCalledTimes(3)
  })

  it('retries loading the profile up to five times', async () => {
    setup()
    backend.loadProfile.mockRejectedValue('#not-signed-in')
    const done = c.reloadProfileWithRetry()
    await vi.advanceTimersByTimeAsync(5000)
    await expect(done).resolves.toBe(false)
    expect(backend.loadProfile).toHaveBeenCalledTimes(5)
  })

  // The service still holds the profile: a read that failed must never lead to a save over it.
  it.each([
    ['never read', []],
    ['read once, then the reload on opening fails', [{ directions: ['qa'], stack: 'Go' }]],
  ])('a profile that could not be read is not saved: %s', async (_, earlier) => {
    setup()
    for (const p of earlier) {
      backend.loadProfile.mockResolvedValueOnce(p)
      await c.reloadProfileWithRetry()
    }
    backend.loadProfile.mockResolvedValue(null) // what the backend makes of every failure of get_profile
    const done = c.reloadProfileWithRetry()
    await vi.advanceTimersByTimeAsync(5000)
    await expect(done).resolves.toBe(false)
    await c.submitProfile()
    expect(backend.saveProfile).not.toHaveBeenCalled()
    expect(state.profileState).toBe('failed')
    // Trying again starts over as a load, and a profile that comes can be saved.
    backend.loadProfile.mockResolvedValue({ directions: [], stack: 'Rust' })
    const again = c.reloadProfileWithRetry()
    expect(state.profileState).toBe('loading')
    await expect(again).resolves.toBe(true)
    await c.submitProfile()
    expect(backend.saveProfile).toHaveBeenCalledWith({ directions: [], stack: 'Rust', codeLanguage: '', answerStyle: '' })
  })

  it('signing out forgets the profile read: the next account\'s must be read before a save', async () => {
    setup({ results: { loadProfile: { directions: ['qa'], stack: 'Go' } } })
    await c.reloadProfile()
    c.signOut()
    expect(state.profileState).toBe('loading')
    await c.submitProfile()
    expect(backend.saveProfile).not.toHaveBeenCalled()
  })

  it('cycles the task modes and takes only known keys', () => {
    setup()
    const seen = []
    for (let i = 0; i < 6; i += 1) {
      c.cycleTaskMode()
      seen.push(state.solveMode)
    }
    expect(seen).toEqual(['solve', 'fix', 'trace', 'design', 'auto', 'solve'])
    c.setTaskMode('nonsense')
    expect(state.solveMode).toBe('solve')
    state.solveMode = 'old-mode'
    c.cycleTaskMode()
    expect(state.solveMode).toBe('auto')
  })
})

describe('roles', () => {
  it('the answer page archives on answer-open and ends its stream on done', () => {
    setup({ role: 'answer' })
    state.answer.markdown = 'previous'
    ev().onAnswerOpen()
    expect(state.answerLog).toHaveLength(1)
    expect(state.answer).toMatchObject({ isStreaming: true, visible: true })
    ev().onAnswerDone()
    expect(state.answer.isStreaming).toBe(false)
    expect(state.session).toBe('idle')
  })

  it('the overlay keeps the answer it opened itself on answer-open', async () => {
    setup()
    await listeningSession()
    c.askAnswer()
    ev().onAnswerOpen()
    expect(state.answerLog).toHaveLength(0)
    expect(state.session).toBe('streaming')
  })

  it('the overlay tells the other windows the mode of the answer that opened', async () => {
    const fake = fakeShell()
    setup({ shell: fake.shell })
    await listeningSession()
    state.solveMode = 'fix'
    c.solveScreen(1)
    ev().onAnswerOpen()
    ev().onAnswerToken('Fixed.')
    ev().onAnswerOpen()
    expect(fake.named('event|emit').filter((e) => e.name === 'kw:answer-mode')).toEqual([
      { name: 'kw:answer-mode', payload: 'fix' },
      { name: 'kw:answer-mode', payload: '' },
    ])
  })

  it('an answer-open from elsewhere makes a recording overlay stream', async () => {
    setup()
    await listeningSession()
    ev().onAnswerOpen()
    expect(state).toMatchObject({ session: 'streaming', statusMessage: 'status.answering' })
    ev().onAnswerDone()
    expect(state.session).toBe('recording')
  })

  it.each(['answer', 'settings'])('the %s page ignores hotkeys, session ends and updates', (role) => {
    setup({ role })
    state.view = 'overlay'
    ev().onHotkey('toggle-listen')
    ev().onUpdateReady('1.6.0')
    ev().onShotUnchanged()
    expect(backend.startListening).not.toHaveBeenCalled()
    expect(state.updateReadyVersion).toBe('')
    expect(state.statusMessage).toBe('status.pressStart')
  })

  it.each([
    ['login', 'toggle-listen', false],
    ['overlay', 'toggle-listen', true],
    ['settings', 'toggle-listen', true],
    ['settings', 'answer', false],
  ])('in the %s view the hotkey %s starts listening: %s', (view, name, starts) => {
    setup()
    state.view = view
    ev().onHotkey(name)
    expect(backend.startListening).toHaveBeenCalledTimes(starts ? 1 : 0)
  })

  it('the settings page closes and signs out through cross-window events', () => {
    const fake = fakeShell({ label: 'settings' })
    setup({ role: 'settings', shell: fake.shell })
    c.closeSettings()
    c.requestSignOut()
    expect(fake.named('event|emit')).toEqual([
      { name: 'kw:settings-close', payload: null },
      { name: 'kw:settings-logout', payload: null },
    ])
    expect(backend.logout).not.toHaveBeenCalled()
  })

  it('transcript and relay errors reach every page', () => {
    setup({ role: 'settings' })
    ev().onRelayError('#no-audio')
    expect(state.relayError).toMatch(/^No audio detected/)
    ev().onTranscript({ finalTail: '', finalLen: 0, partialTail: 'hi', freshFrom: 0 })
    expect(state.relayError).toBe('')
    ev().onAccount('')
    ev().onAccount('a@b.c')
    ev().onAccount('')
    expect(state.email).toBe('a@b.c')
  })
})
