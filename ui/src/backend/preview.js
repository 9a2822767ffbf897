// The backend of an ordinary browser: fakes the service with timers and demo content so that
// every view can be shown and exercised without the native side.
import { charCount } from '../state/chars.js'
import {
  demoAnswer,
  demoDiagramSvg,
  demoDirections,
  demoExplanation,
  demoHeard,
  demoQuestion,
  drawnImage,
  streamPieces,
} from './demo.js'

export const previewTiming = {
  updateReadyMs: 4000,
  loginMs: 350,
  transcriptMs: 280,
  balanceMs: 1000,
  levelMs: 200,
  answerMs: 55,
  explainMs: 40,
  solveDelayMs: 2500,
  saveProfileMs: 250,
  diagramMs: 200,
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export class PreviewBackend {
  constructor() {
    this.events = null
    this.transcriptTimer = null
    this.answerTimer = null
    this.explainTimer = null
    this.balanceTimer = null
    this.levelTimer = null
    this.balance = 2 * 3600 + 15 * 60
    this.shotCount = 0
    this.lastShotId = 0
  }

  #emit(callback, ...args) {
    this.events?.[callback]?.(...args)
  }

  setEvents(events) {
    this.events = events
    setTimeout(() => this.#emit('onUpdateReady', '1.4.1'), previewTiming.updateReadyMs)
  }

  async login(email, password) {
    await wait(previewTiming.loginMs)
    // Refused as the service refuses: with its code, which the page tells in its language.
    if (!email.includes('@') || charCount(password) < 4) return { ok: false, error: '#auth-wrong' }
    return { ok: true }
  }

  async logout() {
    await this.stopListening()
  }

  async tryRestoreSession() {
    return false
  }

  async startListening() {
    this.#stopListeningTimers()
    const words = demoQuestion.split(' ')
    let shown = 0
    this.transcriptTimer = setInterval(() => {
      shown += 1
      const finalWords = words.slice(0, Math.max(0, shown - 4))
      const partialWords = words.slice(finalWords.length, shown)
      const finalTail = finalWords.join(' ')
      this.#emit('onTranscript', {
        finalTail,
        finalLen: charCount(finalTail),
        partialTail: ` ${partialWords.join(' ')}`,
        freshFrom: 0,
      })
      if (shown >= words.length) this.#clear('transcriptTimer', clearInterval)
    }, previewTiming.transcriptMs)
    this.balanceTimer = setInterval(() => {
      this.balance = Math.max(0, this.balance - 1)
      this.#emit('onBalanceTick', this.balance)
    }, previewTiming.balanceMs)
    let phase = 0
    this.levelTimer = setInterval(() => {
      phase += 0.6
      this.#emit('onLevel', Math.min(1, 0.25 + 0.4 * Math.abs(Math.sin(phase)) + 0.15 * Math.abs(Math.sin(2.3 * phase))))
    }, previewTiming.levelMs)
  }

  async stopListening() {
    this.#stopListeningTimers()
    this.#emit('onLevel', 0)
  }

  #stopListeningTimers() {
    this.#clear('transcriptTimer', clearInterval)
    this.#clear('balanceTimer', clearInterval)
    this.#clear('levelTimer', clearInterval)
  }

  #clear(name, clear) {
    if (this[name] != null) clear(this[name])
    this[name] = null
  }

  #stream(timerName, text, everyMs, onToken, onDone) {
    const pieces = streamPieces(text)
    let next = 0
    this[timerName] = setInterval(() => {
      if (next < pieces.length) this.#emit(onToken, pieces[next++])
      if (next >= pieces.length) {
        this.#clear(timerName, clearInterval)
        this.#emit(onDone)
      }
    }, everyMs)
  }

  #streamAnswer(heard) {
    this.#emit('onAnswerOpen')
    if (heard) this.#emit('onAnswerHeard', heard)
    this.#stream('answerTimer', demoAnswer, previewTiming.answerMs, 'onAnswerToken', 'onAnswerDone')
  }

  requestAnswer() {
    this.#emit('onTranscript', { finalTail: '', finalLen: 0, partialTail: '', freshFrom: 0 })
    this.cancelAnswer()
    this.#streamAnswer(demoHeard)
  }

  cancelAnswer() {
    this.#clear('answerTimer', clearInterval)
  }

  solveScreenshot(displayIndex) {
    this.cancelAnswer()
    this.#emit('onAnswerScreenshot', drawnImage(800, 500, `Demo screen — display ${displayIndex ?? 1}`))
    if (this.shotCount > 0) this.clearScreenshots()
    this.answerTimer = setTimeout(() => {
      this.answerTimer = null
      this.#streamAnswer('')
    }, previewTiming.solveDelayMs)
  }

  addScreenshot(displayIndex) {
    this.lastShotId += 1
    this.shotCount += 1
    this.#emit('onShotAdded', {
      id: this.lastShotId,
      index: this.shotCount,
      thumb: drawnImage(240, 150, `Screen ${this.shotCount} · display ${displayIndex}`),
    })
  }

  dropScreenshot(id) {
    this.shotCount = Math.max(0, this.shotCount - 1)
    this.#emit('onShotDropped', id)
  }

  clearScreenshots() {
    this.shotCount = 0
    this.#emit('onShotsCleared')
  }

  explainSelection(fragment) {
    this.#clear('explainTimer', clearInterval)
    this.#stream('explainTimer', demoExplanation(fragment), previewTiming.explainMs, 'onExplainToken', 'onExplainDone')
  }

  async saveProfile() {
    await wait(previewTiming.saveProfileMs)
    return { ok: true }
  }

  // The preview has no account: its profile is an empty one, read at once (a null would be a
  // profile that could not be read, which the panel does not offer to edit).
  async loadProfile() {
    return { directions: [], stack: '', codeLanguage: '', answerStyle: '' }
  }

  refreshAccount() {
    this.#emit('onBalanceTick', this.balance)
  }

  async renderDiagram(source, theme) {
    await wait(previewTiming.diagramMs)
    return demoDiagramSvg(theme)
  }

  async checkPermissions() {
    return { mic: true, screenRecording: false }
  }

  async requestScreenAccess() {
    return true
  }

  async requestMicAccess() {
    return true
  }

  async listDisplays() {
    return [{ index: 1, label: 'Main display', isMain: true }]
  }

  async listDirections() {
    return demoDirections.map((d) => ({ ...d }))
  }

  openExternal(url) {
    globalThis.open?.(url, '_blank', 'noopener')
  }

  async installUpdate() {
    globalThis.location?.reload()
  }

  async pendingUpdate() {
    return null
  }

  async innerSize() {
    return { width: 0, height: 0 }
  }

  setAudioSource() {}
  setInterviewLanguage() {}
  setStealthMode() {}
  startDrag() {}
  async resizeTo() {}
  hide() {}
  quit() {}
  focusForInput() {}
  restoreFloat() {}
  centerOnLaunch() {}
}
