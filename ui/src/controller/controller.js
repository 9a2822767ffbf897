// The page's behaviour: every operation the views and the root component call, and the
// reactions to native, hotkey and cross-window events, by the page's role.
import { attempt } from '../backend/subscriptions.js'
import { failureText, localizeCode, t } from '../state/i18n.js'
import { privacySettingsUrl, taskModeKeys } from '../state/platform.js'
import { readDisplayIndex } from '../state/storage.js'
import { isBlank, trim } from '../state/chars.js'
import { emptyAnswer, emptyProfile, emptyTranscript, hasAnswerContent } from '../state/uiState.js'
import { freshText } from './transcript.js'

export const timing = {
  flashMs: 4000,
  sessionTickMs: 1000,
  savedMs: 2200,
  profileRetryMs: 500,
}

export const historyLimit = 20
export const maxShotsPerSolve = 5
export const answerScrollStep = 140
export const profileAttempts = 5
// The service's web site, a build setting handed to the page build.
export const siteOrigin = `https://${import.meta.env?.VITE_KW_SITE_HOST || 'kestrowl.app'}`

const audioSourceCodes = { 'System audio': 'system', Microphone: 'mic', Both: 'both' }
const interviewLanguageCodes = { English: 'en', Русский: 'ru' }

const dropped = () => {}

// The start's rejections that mean nobody is signed in any more.
const signInGone = (e) => e === 'not signed in' || e === 'session expired'

// The refusals that say the e-mail or password was wrong: only these mark the form's fields.
const wrongCredentials = new Set(['#auth-invalid', '#auth-wrong'])

// What the status line says when the service ended the session, by the reason it gave.
const sessionEndTexts = { ended: 'session.endedByService', balance: 'session.endedBalance', lost: 'session.lost' }

export function createController({ state, backend, shell = null, host = globalThis }) {
  let role = 'pill'
  let resumeState = 'idle'
  let statusTimer = null
  let sessionTimer = null
  let saveTimer = null
  // Counts session starts and ends, so that a start that answers late knows whether the
  // session it opened has been ended meanwhile.
  let sessionRun = 0

  const inShell = () => shell != null
  const listening = () => state.session === 'recording' || state.session === 'streaming'

  function emitToWindows(name, payload) {
    if (shell) attempt(() => shell.event.emit(name, payload)).catch(dropped)
  }

  // Status line.
  function setStatus(s) {
    if (statusTimer != null) clearTimeout(statusTimer)
    statusTimer = null
    state.statusMessage = s
  }

  function flashStatus(s, ms = timing.flashMs) {
    setStatus(s)
    statusTimer = setTimeout(() => {
      statusTimer = null
      if (state.statusMessage === s) state.statusMessage = state.session === 'idle' ? 'status.ready' : 'status.listening'
    }, ms)
  }

  // Session.
  function stopSessionTimer() {
    if (sessionTimer != null) clearInterval(sessionTimer)
    sessionTimer = null
  }

  function startSessionTimer() {
    stopSessionTimer()
    sessionTimer = setInterval(() => {
      if (listening()) state.elapsedSeconds += 1
    }, timing.sessionTickMs)
  }

  function beginSession(takeover = false) {
    if (state.session !== 'idle') return
    state.takeoverPrompt = false
    refreshPermissions()
    stopSessionTimer()
    state.session = 'recording'
    state.elapsedSeconds = 0
    state.transcript = emptyTranscript()
    state.relayError = ''
    setStatus('status.starting')
    const run = ++sessionRun
    const started = attempt(() => backend.startListening(takeover))
    startSessionTimer()
    started.then(
      () => {
        if (run === sessionRun) {
          if (state.session === 'recording') setStatus('status.listening')
        } else if (state.session === 'idle') {
          // Ended while the start was in flight: the native session would go on unseen.
          stopListening()
        }
      },
      (e) => {
        if (run !== sessionRun) return
        stopSessionTimer()
        state.session = 'idle'
        if (signInGone(e)) {
          signInRefused()
        } else if (e === '#active-elsewhere') {
          setStatus('status.pressStart')
          state.takeoverPrompt = true
        } else if (typeof e === 'string') {
          setStatus(failureText(e))
        } else {
          setStatus(localizeCode('#session-failed'))
        }
      },
    )
  }

  const stopListening = () => attempt(() => backend.stopListening()).catch(dropped)

  // A call that answers means nothing was held to install; a rejection is a failed install,
  // after which the native side still holds the update, so Restart can try it again.
  function installUpdate() {
    return attempt(() => backend.installUpdate()).then(
      () => {
        state.updateReadyVersion = ''
      },
      (e) => {
        state.updateError = typeof e === 'string' && e !== '' ? e : String(e)
      },
    )
  }

  function endSession() {
    sessionRun += 1
    backend.cancelAnswer()
    const stopped = stopListening()
    stopSessionTimer()
    state.answer.isStreaming = false
    state.session = 'idle'
    state.transcript = emptyTranscript()
    state.relayError = ''
    state.audioLevel = 0
    setStatus('status.stopped')
    if (state.updateRestartPending) {
      state.updateRestartPending = false
      // The installer ends the process: the session must be stopped first.
      stopped.then(installUpdate)
    }
  }

  function toggleListening() {
    if (state.session === 'idle') beginSession()
    else endSession()
  }

  function acceptTakeover() {
    state.takeoverPrompt = false
    beginSession(true)
  }

  function declineTakeover() {
    state.takeoverPrompt = false
  }

  // Answers.
  function archiveAnswer() {
    const a = state.answer
    if (!isBlank(a.markdown)) {
      state.answerLog.push({ heard: a.heard, markdown: a.markdown, mode: a.mode })
      if (state.answerLog.length > historyLimit) state.answerLog.splice(0, state.answerLog.length - historyLimit)
    }
    state.answerPos = -1
    Object.assign(a, { ...emptyAnswer(), isStreaming: true, visible: true })
  }

  function askAnswer() {
    if (!listening()) return
    if (isBlank(freshText(state.transcript))) {
      flashStatus(localizeCode('#nothing-heard'))
      return
    }
    if (state.session === 'streaming') {
      backend.requestAnswer()
      return
    }
    archiveAnswer()
    resumeState = state.session
    state.session = 'streaming'
    setStatus('status.answering')
    backend.requestAnswer()
  }

  const storedDisplayIndex = () => readDisplayIndex()

  function addScreen(display) {
    if (!listening()) return
    if (state.shots.length >= maxShotsPerSolve - 1) {
      flashStatus(`${t('status.shotsFull')}: ${maxShotsPerSolve}`)
      return
    }
    backend.addScreenshot(display)
  }

  function solveScreen(display) {
    if (!listening()) return
    archiveAnswer()
    if (state.session !== 'streaming') resumeState = state.session
    state.session = 'streaming'
    setStatus('status.solving')
    state.answer.mode = state.solveMode
    backend.solveScreenshot(display, state.solveMode)
  }

  const dropScreen = (id) => backend.dropScreenshot(id)
  const clearScreens = () => backend.clearScreenshots()

  function cancelStreaming() {
    backend.cancelAnswer()
    state.answer.isStreaming = false
    if (state.session === 'streaming') state.session = resumeState
    setStatus(state.session === 'idle' ? 'status.stopped' : 'status.listening')
  }

  function showPrevAnswer() {
    const n = state.answerLog.length
    if (n === 0) return
    state.answerPos = state.answerPos === -1 ? n - 1 : Math.max(0, state.answerPos - 1)
  }

  function showNextAnswer() {
    if (state.answerPos === -1) return
    const next = state.answerPos + 1
    state.answerPos = next >= state.answerLog.length ? -1 : next
  }

  function scrollAnswer(px) {
    host.document?.querySelector('.answer__body')?.scrollBy?.({ top: px, behavior: 'smooth' })
  }

  function setAnswerVisible(v) {
    state.answer.visible = v
    emitToWindows('kw:answer-visible', v)
  }

  const toggleAnswer = () => setAnswerVisible(!state.answer.visible)
  const hideAnswer = () => setAnswerVisible(false)

  function deleteAnswer() {
    if (state.answerPos >= 0) {
      state.answerLog.splice(state.answerPos, 1)
      if (state.answerPos >= state.answerLog.length) state.answerPos = -1
    } else {
      if (state.answer.isStreaming) cancelStreaming()
      Object.assign(state.answer, { heard: '', markdown: '', error: '' })
    }
    if (state.answerLog.length === 0 && !hasAnswerContent(state.answer)) setAnswerVisible(false)
  }

  // Explanations.
  function explainFragment(term, context, depth) {
    state.explains.splice(Math.max(0, depth - 1))
    for (const e of state.explains) e.isStreaming = false
    state.explains.push({ term, markdown: '', isStreaming: true, error: '' })
    backend.explainSelection(term, context)
  }

  const closeExplanationsFrom = (depth) => state.explains.splice(Math.max(0, depth - 1))
  const closeNewestExplanation = () => state.explains.pop()
  const newestExplanation = () => state.explains[state.explains.length - 1]

  // Profile.
  function applyProfile(p) {
    state.profile = {
      directions: Array.isArray(p.directions) ? [...p.directions] : [],
      stack: p.stack ?? '',
      preferredLanguage: p.codeLanguage ?? '',
      answerStyle: p.answerStyle ?? '',
    }
  }

  async function readProfile() {
    try {
      const p = await backend.loadProfile()
      return p != null && typeof p === 'object' ? p : null
    } catch {
      return null
    }
  }

  // The profile shown is the one the last reload read: when it could not read one, none is
  // shown, so that Save cannot send an empty or an earlier one over what the service holds.
  function settleProfile(p) {
    if (p) applyProfile(p)
    state.profileState = p ? 'ready' : 'failed'
    return p != null
  }

  const reloadProfile = async () => settleProfile(await readProfile())

  // One loop at a time: an opening of the settings while one runs joins it.
  let profileLoop = null
  function reloadProfileWithRetry() {
    if (state.profileState === 'failed') state.profileState = 'loading'
    profileLoop ??= (async () => {
      try {
        let p = null
        for (let attempt = 1; attempt <= profileAttempts && !p; attempt += 1) {
          if (attempt > 1) await new Promise((resolve) => setTimeout(resolve, timing.profileRetryMs))
          p = await readProfile()
        }
        return settleProfile(p)
      } finally {
        profileLoop = null
      }
    })()
    return profileLoop
  }

  const profileForSave = () => ({
    directions: [...state.profile.directions],
    stack: trim(state.profile.stack),
    codeLanguage: trim(state.profile.preferredLanguage),
    answerStyle: trim(state.profile.answerStyle),
  })

  function cancelSavedTimer() {
    if (saveTimer != null) clearTimeout(saveTimer)
    saveTimer = null
  }

  async function submitProfile() {
    if (state.profileState !== 'ready') return
    const payload = profileForSave()
    cancelSavedTimer()
    let result
    try {
      result = await backend.saveProfile(payload)
    } catch {
      result = null
    }
    // An earlier save that answered first must not end this one's notice early.
    cancelSavedTimer()
    if (result?.ok === true) {
      state.saveState = 'saved'
      saveTimer = setTimeout(() => {
        saveTimer = null
        state.saveState = 'idle'
      }, timing.savedMs)
    } else {
      state.saveState = 'error'
    }
  }

  function toggleDirection(key) {
    const dirs = state.profile.directions
    const at = dirs.indexOf(key)
    if (at >= 0) dirs.splice(at, 1)
    else dirs.push(key)
  }

  function clearProfile() {
    state.profile = emptyProfile()
    state.profileState = 'loading'
  }

  // Preferences to the native side.
  const pushAudioSource = () => backend.setAudioSource(audioSourceCodes[state.audioSource] ?? 'system')
  const pushInterviewLanguage = () => backend.setInterviewLanguage(interviewLanguageCodes[state.interviewLanguage] ?? '')
  const pushStealthMode = () => backend.setStealthMode(state.stealthMode)

  // Permissions.
  async function refreshPermissions() {
    try {
      const p = await backend.checkPermissions()
      state.permissions.mic = p.mic
      state.permissions.screenAudio = p.screenRecording
    } catch {
      // The last known state stays.
    }
  }

  async function requestAccess(request, field, kind) {
    let granted = false
    try {
      granted = await request()
    } catch {
      granted = false
    }
    await refreshPermissions()
    if (granted === true || state.permissions[field] === true) return
    backend.openExternal(privacySettingsUrl(kind))
  }

  async function fixPermissions() {
    const needScreen = state.audioSource !== 'Microphone' && state.permissions.screenAudio === false
    const needMic = state.audioSource !== 'System audio' && state.permissions.mic === false
    if (needScreen) return requestAccess(() => backend.requestScreenAccess(), 'screenAudio', 'screen')
    if (needMic) return requestAccess(() => backend.requestMicAccess(), 'mic', 'mic')
    backend.openExternal(privacySettingsUrl('screen'))
  }

  // Task mode.
  function setTaskMode(key) {
    if (taskModeKeys.includes(key)) state.solveMode = key
  }

  function cycleTaskMode() {
    const at = taskModeKeys.indexOf(state.solveMode)
    state.solveMode = at < 0 ? taskModeKeys[0] : taskModeKeys[(at + 1) % taskModeKeys.length]
  }

  // Update.
  function restartForUpdate() {
    state.updateError = ''
    if (state.session !== 'idle') state.updateRestartPending = true
    else installUpdate()
  }

  function dismissUpdate() {
    state.updateError = ''
    state.updateDismissedVersion = state.updateReadyVersion
    state.updateRestartPending = false
  }

  // Account and sign-in.
  // The line under the sign-in form; the fields are outlined only when what was typed is wrong.
  function setLoginError(text, marksFields = false) {
    state.loginError = text
    state.loginFieldsInvalid = marksFields
  }

  // The toolbar appears once the permission check has answered. Shown before, it would carry
  // the banner of a permission not yet known and drop it a moment later: the overlay's top
  // would change its height twice in a row, the second time within the size observer's round
  // of the first, and the window would be fitted to both.
  async function showToolbar() {
    await refreshPermissions()
    // What the relay said before the sign-in was refused belongs to the run that ended.
    state.relayError = ''
    state.view = 'overlay'
    setStatus('status.pressStart')
    reloadProfile()
  }

  async function bootOverlay() {
    pushInterviewLanguage()
    pushAudioSource()
    pushStealthMode()
    attempt(() => backend.pendingUpdate())
      .then((v) => {
        if (typeof v === 'string' && v !== '') state.updateReadyVersion = v
      })
      .catch(dropped)
    let restored = false
    try {
      restored = await backend.tryRestoreSession()
    } catch (e) {
      // The stored sign-in is kept for the next start; the form says why it is asked for.
      setLoginError(failureText(e))
    }
    if (restored === true) {
      await showToolbar()
    } else {
      state.view = 'login'
    }
  }

  async function signIn(email, password) {
    if (state.signingIn) return
    state.email = email
    state.signingIn = true
    try {
      let result
      try {
        result = await backend.login(email, password)
      } catch (e) {
        setLoginError(failureText(e))
        return
      }
      if (result?.ok === true) {
        await showToolbar()
        setLoginError('')
      } else {
        const refusal = result?.error || '#auth-failed'
        setLoginError(failureText(refusal), wrongCredentials.has(refusal))
      }
    } finally {
      state.signingIn = false
    }
  }

  function signOut() {
    endSession()
    attempt(() => backend.logout()).catch(dropped)
    state.view = 'login'
    state.email = ''
    clearProfile()
  }

  // The service refused the sign-in (the native side has already given it up): listening
  // ends and the form asks for it again, saying why; the e-mail stays filled in.
  function signInRefused() {
    if (state.view === 'login' || state.view === 'loading') return
    endSession()
    state.view = 'login'
    setLoginError(t('session.signInRefused'))
    clearProfile()
  }

  // What the settings panel reads each time it opens, back to unread, so that it opens on what
  // it reads then: never on an earlier profile, another account's figures or a failed read.
  function clearSettingsReads() {
    clearProfile()
    cancelSavedTimer()
    state.saveState = 'idle'
    state.email = ''
    state.balanceState = 'loading'
    state.passExpiresMs = 0
  }

  function requestSignOut() {
    if (role === 'settings') emitToWindows('kw:settings-logout', null)
    else signOut()
  }

  function closeSettings() {
    if (role === 'settings') emitToWindows('kw:settings-close', null)
    else state.view = 'overlay'
  }

  // A balance read before stays on a failed read; with none, the panel says it could not be read.
  async function reloadAccount() {
    const read = await attempt(() => backend.refreshAccount()).catch(() => false)
    if (read === false && state.balanceState !== 'ready') state.balanceState = 'failed'
  }

  const dismissSignInNotKept = () => (state.signInNotKept = false)
  const openForgotPassword = () => backend.openExternal(`${siteOrigin}/forgot-password`)
  const openSignUp = () => backend.openExternal(`${siteOrigin}/register`)

  // Hotkeys (overlay page only).
  function onHotkey(name) {
    if (state.view === 'login') return
    if (name === 'toggle-listen') {
      if (state.view === 'overlay' || state.view === 'settings') toggleListening()
      return
    }
    if (state.view !== 'overlay') return
    if (name === 'answer') askAnswer()
    else if (name === 'task-mode') cycleTaskMode()
    else if (name === 'screenshot') solveScreen(storedDisplayIndex())
    else if (name === 'add-screen') addScreen(storedDisplayIndex())
  }

  function openAnswerStream() {
    const a = state.answer
    if (a.isStreaming && a.markdown === '' && a.heard === '') return
    archiveAnswer()
    if (state.session === 'recording') {
      resumeState = 'recording'
      state.session = 'streaming'
    }
    setStatus('status.answering')
  }

  // Reactions to native events, by role.
  const isPill = () => role === 'pill'
  const isAnswer = () => role === 'answer'

  const reactions = {
    onTranscript(p) {
      state.transcript = {
        finalTail: p.finalTail,
        finalLen: p.finalLen,
        partialTail: p.partialTail,
        freshFrom: p.freshFrom,
      }
      if (p.finalLen > 0 || p.partialTail !== '') state.relayError = ''
    },
    onAnswerOpen() {
      if (isAnswer()) return archiveAnswer()
      if (!isPill()) return
      openAnswerStream()
      // The answer window cannot know a solve's mode: only this page starts solves.
      emitToWindows('kw:answer-mode', state.answer.mode)
    },
    onAnswerHeard(text) {
      state.answer.heard = text
    },
    onAnswerScreenshot(url) {
      state.answer.screenshot = url
      state.answer.screenshots = state.shots.map((s) => s.thumb)
    },
    onShotAdded(shot) {
      if (state.shots.some((s) => s.id === shot.id)) return
      state.shots.push({ id: shot.id, index: shot.index, thumb: shot.thumb })
      state.shots.sort((a, b) => a.index - b.index)
      if (isPill()) flashStatus(`${t('status.shotsQueued')}: ${state.shots.length}`)
    },
    onShotDropped(id) {
      state.shots = state.shots.filter((s) => s.id !== id)
    },
    onShotUnchanged() {
      if (isPill()) flashStatus('status.shotUnchanged')
    },
    onShotsCleared() {
      state.shots = []
    },
    onAnswerToken(text) {
      state.answer.markdown += text
    },
    onAnswerDone() {
      if (isAnswer()) {
        state.answer.isStreaming = false
      } else if (isPill() && state.session === 'streaming') {
        state.answer.isStreaming = false
        state.session = resumeState
        flashStatus('status.done')
      }
    },
    onAnswerQueued() {
      if (isPill()) flashStatus('status.queued')
    },
    onExplainToken(text) {
      const e = newestExplanation()
      if (e?.isStreaming) e.markdown += text
    },
    onExplainDone() {
      const e = newestExplanation()
      if (e) e.isStreaming = false
    },
    onExplainError(text) {
      const e = newestExplanation()
      if (!e?.isStreaming) return
      e.isStreaming = false
      e.error = failureText(text)
    },
    onAnswerError(text) {
      if (isAnswer()) {
        state.answer.isStreaming = false
        state.answer.error = failureText(text)
      } else if (isPill() && state.session === 'streaming') {
        state.answer.isStreaming = false
        state.answer.error = failureText(text)
        state.session = resumeState
        flashStatus(state.answer.error)
      }
    },
    onBalanceTick(n) {
      state.balanceSeconds = n
      state.balanceState = 'ready'
    },
    onPass(ms) {
      state.passExpiresMs = ms
    },
    onAccount(email) {
      if (email) state.email = email
    },
    onLevel(v) {
      state.audioLevel = v
    },
    onRelayError(text) {
      state.relayError = text ? failureText(text) : ''
    },
    onHotkey(name) {
      if (isPill()) onHotkey(name)
    },
    onSessionEnded(reason) {
      if (!isPill()) return
      if (reason === 'auth') return signInRefused()
      if (state.session === 'idle') return
      endSession()
      setStatus(sessionEndTexts[reason] ?? 'status.stopped')
    },
    onSignedOut() {
      if (isPill()) signInRefused()
    },
    onSignInNotKept() {
      if (isPill()) state.signInNotKept = true
    },
    onUpdateReady(version) {
      if (!isPill()) return
      state.updateReadyVersion = version
      state.updateError = ''
    },
  }

  function wireBackendEvents() {
    backend.setEvents(reactions)
  }

  return {
    get role() {
      return role
    },
    setRole(r) {
      role = r
    },
    inShell,
    emitToWindows,
    wireBackendEvents,
    setStatus,
    flashStatus,
    bootOverlay,
    signIn,
    signOut,
    requestSignOut,
    closeSettings,
    clearSettingsReads,
    reloadAccount,
    dismissSignInNotKept,
    beginSession,
    endSession,
    toggleListening,
    acceptTakeover,
    declineTakeover,
    askAnswer,
    solveScreen,
    addScreen,
    dropScreen,
    clearScreens,
    storedDisplayIndex,
    archiveAnswer,
    showPrevAnswer,
    showNextAnswer,
    scrollAnswer,
    cancelStreaming,
    setAnswerVisible,
    toggleAnswer,
    hideAnswer,
    deleteAnswer,
    explainFragment,
    closeExplanationsFrom,
    closeNewestExplanation,
    reloadProfile,
    reloadProfileWithRetry,
    submitProfile,
    toggleDirection,
    clearProfile,
    pushAudioSource,
    pushInterviewLanguage,
    pushStealthMode,
    refreshPermissions,
    fixPermissions,
    setTaskMode,
    cycleTaskMode,
    restartForUpdate,
    dismissUpdate,
    openForgotPassword,
    openSignUp,
  }
}
