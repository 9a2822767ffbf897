// The backend inside the desktop shell: every operation is one native command or one window
// operation of the shell's injected global, and every native event becomes a callback.

import { cutChars } from '../state/chars.js'
import { attempt, fire, replaceSubscriptions } from './subscriptions.js'

// Texts of the service are cut where they enter the page, to what their places can show: a
// reply of megabytes would otherwise take the view seconds to lay out. The log keeps them whole.
export const shownChars = { message: 300, name: 100 }
const cutText = (value, max = shownChars.message) => (typeof value === 'string' ? cutChars(value, max) : value)

// Native events in subscription order, with the callback each one calls.
export const nativeEvents = [
  ['balance', 'onBalanceTick'],
  ['pass', 'onPass'],
  ['account', 'onAccount', { cut: shownChars.name }],
  ['level', 'onLevel'],
  ['answer-open', 'onAnswerOpen', { noArg: true }],
  ['answer-heard', 'onAnswerHeard', { cut: shownChars.message }],
  ['answer-screenshot', 'onAnswerScreenshot', { map: (p) => `data:image/png;base64,${p}` }],
  ['shot-added', 'onShotAdded'],
  ['shot-dropped', 'onShotDropped'],
  ['shot-unchanged', 'onShotUnchanged', { noArg: true }],
  ['shots-cleared', 'onShotsCleared', { noArg: true }],
  ['answer-token', 'onAnswerToken'],
  ['answer-done', 'onAnswerDone', { noArg: true }],
  ['answer-error', 'onAnswerError', { cut: shownChars.message }],
  ['answer-queued', 'onAnswerQueued', { noArg: true }],
  ['explain-token', 'onExplainToken'],
  ['explain-done', 'onExplainDone', { noArg: true }],
  ['explain-error', 'onExplainError', { cut: shownChars.message }],
  ['transcript', 'onTranscript'],
  ['relay-error', 'onRelayError', { warn: '[relay]', cut: shownChars.message }],
  ['session-ended', 'onSessionEnded'],
  ['signed-out', 'onSignedOut', { noArg: true }],
  ['hotkey', 'onHotkey'],
  ['update-ready', 'onUpdateReady'],
  ['sign-in-not-kept', 'onSignInNotKept', { noArg: true }],
]

// Commands whose result nobody looks at: [operation, command, argument names].
const fireAndForget = [
  ['requestAnswer', 'request_answer', []],
  ['cancelAnswer', 'cancel_answer', []],
  ['setAudioSource', 'set_audio_source', ['source']],
  ['setInterviewLanguage', 'set_interview_language', ['context']],
  ['setStealthMode', 'set_stealth_mode', ['enabled']],
  ['solveScreenshot', 'solve_screenshot', ['displayIndex', 'mode']],
  ['addScreenshot', 'add_screenshot', ['displayIndex']],
  ['dropScreenshot', 'drop_screenshot', ['id']],
  ['clearScreenshots', 'clear_screenshots', []],
  ['explainSelection', 'explain_selection', ['fragment', 'context']],
  ['hide', 'hide_window', []],
  ['quit', 'quit_app', []],
  ['focusForInput', 'focus_for_input', ['label']],
  ['restoreFloat', 'restore_float', ['label']],
  ['centerOnLaunch', 'center_overlay_once', []],
]

// Awaited commands with a fixed value in place of a rejection: [operation, command, fallback].
const withFallback = [
  ['checkPermissions', 'check_permissions', () => ({ mic: true, screenRecording: true })],
  ['requestScreenAccess', 'request_screen_access', () => false],
  ['requestMicAccess', 'request_mic_access', () => false],
  ['listDisplays', 'list_displays', () => [{ index: 1, label: 'Main display', isMain: true }]],
  ['loadProfile', 'get_profile', () => null],
]

function argsObject(names, values) {
  const args = {}
  names.forEach((name, i) => (args[name] = values[i]))
  return args
}

export class NativeBackend {
  constructor(shell, host = globalThis) {
    this.shell = shell
    this.events = null
    this.#subscribe(host)
  }

  #subscribe(host) {
    const entries = nativeEvents.map(([name, callback, how = {}]) => [
      name,
      ({ payload }) => this.#deliver(callback, payload, how),
    ])
    replaceSubscriptions(this.shell, host, '__kwUnlisten', entries)
  }

  #deliver(callback, payload, how) {
    if (how.warn) console.warn(how.warn, payload)
    const fn = this.events?.[callback]
    if (!fn) return
    if (how.noArg) fn()
    else if (how.cut) fn(cutText(payload, how.cut))
    else fn(how.map ? how.map(payload) : payload)
  }

  // A rejection's text is cut like every other text of the service.
  invoke(name, args = {}) {
    return attempt(() => this.shell.invoke(name, args)).catch((e) => {
      throw cutText(e)
    })
  }

  // Resolves true once the balance has gone to onBalanceTick, false when the account could not be read.
  #balanceFromMe() {
    return attempt(() => this.invoke('me', {})).then(
      (n) => {
        this.events?.onBalanceTick?.(n)
        return true
      },
      () => false,
    )
  }

  setEvents(events) {
    this.events = events
  }

  async login(email, password) {
    const result = await this.invoke('login', { email, password })
    if (result?.ok === true) this.#balanceFromMe()
    if (typeof result?.error === 'string') return { ...result, error: cutText(result.error) }
    return result
  }

  async logout() {
    await this.invoke('logout', {})
  }

  async tryRestoreSession() {
    const restored = await this.invoke('restore_session', {})
    if (restored === true) this.#balanceFromMe()
    return restored
  }

  async startListening(takeover = false) {
    const balance = await this.invoke('start_session', { takeover })
    this.events?.onBalanceTick?.(balance)
  }

  async stopListening() {
    await this.invoke('stop_session', {})
  }

  startDrag() {
    fire(() => this.shell.currentWindow().startDragging())
  }

  async innerSize() {
    const win = this.shell.currentWindow()
    const [size, scale] = await Promise.all([win.innerSize(), win.scaleFactor()])
    return { width: size.width / scale, height: size.height / scale }
  }

  async resizeTo(width, height) {
    await this.shell.currentWindow().setSize({ width, height })
  }

  async saveProfile(profile) {
    try {
      await this.invoke('save_profile', { profile })
      return { ok: true }
    } catch {
      return { ok: false }
    }
  }

  refreshAccount() {
    return this.#balanceFromMe()
  }

  renderDiagram(source, theme) {
    return this.invoke('render_diagram', { source, theme })
  }

  async listDirections() {
    const list = await this.invoke('list_directions', {})
    if (!Array.isArray(list)) return list
    return list.map((d) => (typeof d?.name === 'string' ? { ...d, name: cutText(d.name, shownChars.name) } : d))
  }

  openExternal(url) {
    fire(() => this.shell.opener.openUrl(url))
  }

  async installUpdate() {
    await this.invoke('install_update', {})
  }

  async pendingUpdate() {
    return (await this.invoke('pending_update', {})) ?? null
  }
}

for (const [op, command, names] of fireAndForget) {
  NativeBackend.prototype[op] = function (...values) {
    fire(() => this.invoke(command, argsObject(names, values)))
  }
}

for (const [op, command, fallback] of withFallback) {
  NativeBackend.prototype[op] = async function () {
    try {
      return await this.invoke(command, {})
    } catch {
      return fallback()
    }
  }
}
