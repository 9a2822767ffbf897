import { reactive } from 'vue'
import { isBlank } from './chars.js'
import { resolvePrefs } from './prefs.js'

export const emptyTranscript = () => ({ finalTail: '', finalLen: 0, partialTail: '', freshFrom: 0 })

export const emptyAnswer = () => ({
  heard: '',
  markdown: '',
  isStreaming: false,
  visible: false,
  error: '',
  screenshot: '',
  screenshots: [],
  mode: '',
})

// The answer shows something: a question, text or an error.
export const hasAnswerContent = (a) => !isBlank(a.markdown) || !isBlank(a.heard) || Boolean(a.error)

export const emptyProfile = () => ({ directions: [], stack: '', preferredLanguage: '', answerStyle: '' })

export function createUiState() {
  const prefs = resolvePrefs()
  return reactive({
    view: 'loading',
    theme: prefs.theme,
    session: 'idle',
    elapsedSeconds: 0,
    balanceSeconds: 0,
    // "loading" until a balance arrives; "failed" while none has and the account could not be read.
    balanceState: 'loading',
    passExpiresMs: 0,
    takeoverPrompt: false,
    statusMessage: 'status.pressStart',
    transcript: emptyTranscript(),
    answer: emptyAnswer(),
    answerLog: [],
    answerPos: -1,
    explains: [],
    permissions: { mic: true, screenAudio: false },
    permissionBannerDismissed: false,
    email: '',
    loginError: '',
    // The service said the e-mail or password was wrong: the form outlines both fields.
    loginFieldsInvalid: false,
    // A sign-in request is on its way: the form's button shows it and takes no second one.
    signingIn: false,
    profile: emptyProfile(),
    // "ready" once the last reload read the profile; "failed" when it could not: the panel then
    // shows no profile and cannot save one over what the service holds.
    profileState: 'loading',
    saveState: 'idle',
    interviewLanguage: prefs.interviewLanguage,
    audioSource: prefs.audioSource,
    solveMode: prefs.solveMode,
    stealthMode: prefs.stealthMode,
    audioLevel: 0,
    displayPickerOpen: false,
    modeMenuOpen: false,
    shots: [],
    shotTrayOpen: false,
    relayError: '',
    // The keyring could not keep this sign-in: the overlay says so until the notice is closed.
    signInNotKept: false,
    updateReadyVersion: '',
    updateDismissedVersion: '',
    updateRestartPending: false,
    // The text of a failed installation; the update banner shows it and offers Restart again.
    updateError: '',
  })
}

export const uiState = createUiState()

export function hasActivePass(state, now = Date.now()) {
  return state.passExpiresMs > now
}
