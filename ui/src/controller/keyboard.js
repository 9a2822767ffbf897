// Page keys per role. The overlay's Ctrl keys stand in for the global hotkeys in the preview,
// which has none.
import { answerScrollStep } from './controller.js'

const isCtrl = (e) => e.ctrlKey || e.metaKey

// The views the Ctrl keys act in: never while the page is still loading or signed out.
const signedInView = (view) => view === 'overlay' || view === 'settings'

export function overlayKey(e, { state, controller, backend, shell, host }) {
  if (e.key === 'Escape') {
    if (state.view === 'settings') state.view = 'overlay'
    else if (state.answer.isStreaming) controller.cancelStreaming()
    else if (state.answer.visible) controller.hideAnswer()
    return
  }
  const ctrl = isCtrl(e)
  if (ctrl && (e.key === 'q' || e.key === 'Q')) {
    e.preventDefault()
    backend.quit()
    return
  }
  if (!ctrl || !signedInView(state.view)) return
  const handled = () => e.preventDefault()
  if (e.key === '.') return handled(), controller.endSession()
  if (e.key === ',') return handled(), (state.view = state.view === 'settings' ? 'overlay' : 'settings')
  if (!shell) previewKey(e, { state, controller, host, handled })
}

function previewKey(e, { state, controller, host, handled }) {
  const inOverlay = state.view === 'overlay'
  const visible = state.answer.visible
  if (e.shiftKey && visible) {
    const nav = {
      ArrowLeft: () => controller.showPrevAnswer(),
      ArrowRight: () => controller.showNextAnswer(),
      ArrowUp: () => controller.scrollAnswer(-answerScrollStep),
      ArrowDown: () => controller.scrollAnswer(answerScrollStep),
    }[e.key]
    if (nav) return handled(), nav()
  }
  if (e.shiftKey && inOverlay) {
    const action = {
      Digit1: () => controller.solveScreen(controller.storedDisplayIndex()),
      Digit2: () => controller.askAnswer(),
      KeyA: () => controller.addScreen(controller.storedDisplayIndex()),
      KeyM: () => controller.cycleTaskMode(),
    }[e.code]
    if (action) return handled(), action()
  }
  if (e.shiftKey && visible && e.code === 'KeyE') return handled(), host.dispatchEvent(new host.Event('kw:explain'))
  if (!e.shiftKey && (e.key === 'l' || e.key === 'L')) return handled(), controller.toggleListening()
  if (e.key === 'Enter' && inOverlay) {
    handled()
    if (e.shiftKey) controller.solveScreen(1)
    else controller.askAnswer()
  }
}

export function answerKey(e, { state, controller }) {
  if (e.key !== 'Escape') return
  if (state.answer.isStreaming) controller.cancelStreaming()
  else if (state.answer.visible) controller.hideAnswer()
}

export function settingsKey(e, { controller }) {
  if (e.key === 'Escape') controller.closeSettings()
}
