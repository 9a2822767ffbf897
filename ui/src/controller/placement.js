// Window geometry and visibility inside the shell: the overlay sizes itself to its content and
// places the answer and settings windows under it; the answer page sizes and shows its own
// window. Every step that awaits the shell checks afterwards that it is still wanted, so a
// window closed while it was being shown stays closed.
import { computed, nextTick, onBeforeUnmount, onMounted, watch } from 'vue'
import { attempt } from '../backend/subscriptions.js'
import { readAnswerSize, writeAnswerSize } from '../state/storage.js'
import { hasAnswerContent } from '../state/uiState.js'
import { geometry, isOwnResize, logicalWidth, overlayHeight, placeUnder } from './geometry.js'

const dropped = () => {}
const heightOf = (el) => (el ? el.getBoundingClientRect().height : null)
const safely = (step) => () => attempt(step).catch(dropped)

// Counts requests of one kind: a step begun for an older request stops at its next check.
function generations() {
  let current = 0
  return {
    next: () => ++current,
    isCurrent: (gen) => gen === current,
  }
}

// The overlay page. Outside the shell only the pointer hold runs (there is no window to size).
export function useOverlayPlacement({ state, controller, backend, shell, host, doc, dom }) {
  const win = () => shell.currentWindow()
  let lastHeight = 0
  let lastWidth = geometry.overlayWidth
  let pointerHeld = false
  let fitPending = false
  let holdTimer = null
  let observer = null

  function setOverlaySize(width, height) {
    if (pointerHeld) {
      fitPending = true
      return false
    }
    if (height === lastHeight && width === lastWidth) return false
    lastHeight = height
    lastWidth = width
    attempt(() => win().setSize({ width, height })).catch(dropped)
    return true
  }

  function measureOverlay() {
    const menu = doc.querySelector('.dp__menu, .mo__menu, .st__menu')
    return {
      view: state.view,
      login: heightOf(doc.querySelector('.login')),
      top: heightOf(doc.querySelector('.overlay-top')),
      content: heightOf(doc.querySelector('.overlay-scroll > :first-child')) ?? 0,
      menuBottom: menu ? menu.getBoundingClientRect().bottom : null,
    }
  }

  async function placeUnderOverlay(target, width, height, resize) {
    const overlay = win()
    const [pos, scale, monitor] = await Promise.all([
      overlay.outerPosition(),
      overlay.scaleFactor(),
      overlay.currentMonitor(),
    ])
    const top = heightOf(doc.querySelector('.overlay-top'))
    const at = placeUnder({ overlay: { x: pos.x, y: pos.y, scale }, monitor, top, height })
    if (resize) await target.setSize({ width, height })
    await target.setPosition(at)
  }

  async function placeAnswerWindow() {
    const answer = shell.window('answer')
    if (answer) await placeUnderOverlay(answer, geometry.overlayWidth, geometry.answerHeight, false)
  }

  async function fitOverlay() {
    const height = overlayHeight(measureOverlay())
    if (height == null) return
    if (setOverlaySize(geometry.overlayWidth, height) && state.answer.visible) await placeAnswerWindow()
  }

  // Resizing the window under a pressed pointer would cancel a drag or a click.
  const releasePointer = () => {
    pointerHeld = false
    if (holdTimer != null) clearTimeout(holdTimer)
    holdTimer = null
    if (fitPending) {
      fitPending = false
      if (shell) safely(fitOverlay)()
    }
  }
  const holdPointer = () => {
    pointerHeld = true
    if (holdTimer != null) clearTimeout(holdTimer)
    holdTimer = setTimeout(releasePointer, geometry.pointerHoldMs)
  }
  dom.add(doc, 'pointerdown', holdPointer, true)
  dom.add(doc, 'pointerup', releasePointer, true)
  dom.add(doc, 'pointercancel', releasePointer, true)
  dom.add(host, 'blur', releasePointer)
  onBeforeUnmount(() => {
    if (holdTimer != null) clearTimeout(holdTimer)
    observer?.disconnect()
  })

  if (!shell) return

  const observe = () => {
    observer?.disconnect()
    observer = null
    const el = doc.querySelector('.overlay-top') ?? doc.querySelector('.login')
    if (el && typeof host.ResizeObserver === 'function') {
      observer = new host.ResizeObserver(safely(fitOverlay))
      observer.observe(el)
    }
  }

  onMounted(() => {
    watch(
      () => state.view,
      async (view) => {
        await nextTick()
        observe()
        await safely(fitOverlay)()
        backend.centerOnLaunch()
        if (view === 'login') backend.focusForInput('overlay')
        else backend.restoreFloat('overlay')
      },
      { immediate: true },
    )
  })

  watch(
    () => state.answer.visible,
    async (visible) => {
      if (!visible) return
      if (state.view === 'settings') state.view = 'overlay'
      await nextTick()
      await safely(fitOverlay)()
      await safely(placeAnswerWindow)()
    },
  )

  watch(
    () => [state.displayPickerOpen, state.modeMenuOpen, state.shotTrayOpen],
    async () => {
      await nextTick()
      await safely(fitOverlay)()
    },
  )

  const settingsOpening = generations()
  watch(
    () => state.view,
    (view, old) => {
      const settings = shell.window('settings')
      if (!settings) return
      const gen = settingsOpening.next()
      if (view === 'settings') {
        if (state.answer.visible) controller.setAnswerVisible(false)
        const wanted = () => settingsOpening.isCurrent(gen) && state.view === 'settings'
        safely(async () => {
          await placeUnderOverlay(settings, lastWidth, geometry.settingsHeight, true)
          if (!wanted()) return
          await settings.show()
          if (!wanted()) return
          backend.focusForInput('settings')
          controller.emitToWindows('kw:settings-open', null)
        })()
      } else if (old === 'settings') {
        backend.restoreFloat('settings')
        safely(() => settings.hide())()
      }
    },
  )
}

// The answer page: its window takes the overlay's width and the saved or the empty height.
export function useAnswerWindow({ state, shell }) {
  let saved = readAnswerSize()
  let lastSet = { w: 0, h: 0 }
  const empty = computed(() => !state.answer.isStreaming && !hasAnswerContent(state.answer))
  const win = () => shell.currentWindow()

  async function readOverlayWidth() {
    try {
      const overlay = shell.window('overlay')
      if (!overlay) return geometry.overlayWidth
      const [size, scale] = await Promise.all([overlay.outerSize(), overlay.scaleFactor()])
      return logicalWidth(size.width, scale)
    } catch {
      return geometry.overlayWidth
    }
  }

  // The overlay's width, read at mount and again after it changes, so that showing the window
  // for an answer that opens it waits for no call: that answer is streaming already. Until a
  // read after a change answers, showing reads it itself.
  let overlayWidth = null
  let overlayReads = 0
  const learnOverlayWidth = async () => {
    const read = ++overlayReads
    overlayWidth = null
    const width = await readOverlayWidth()
    if (read === overlayReads) overlayWidth = width
  }

  const showing = generations()
  watch([() => state.answer.visible, empty], async ([visible, isEmpty]) => {
    const gen = showing.next()
    try {
      if (!visible) return await win().hide()
      const width = Math.round(overlayWidth ?? (await readOverlayWidth()))
      if (!showing.isCurrent(gen)) return
      const height = Math.round(isEmpty ? geometry.emptyAnswerHeight : saved.h)
      lastSet = { w: width, h: height }
      // Both go out at once: the shell does them in order, so the window is mapped at its size.
      const sized = win().setSize({ width, height })
      await Promise.all([sized, win().show()])
    } catch {
      // A failed window operation ends this step.
    }
  })

  let stopResized = null
  let stopOverlayResized = null
  onMounted(() => {
    safely(learnOverlayWidth)()
    attempt(() => shell.window('overlay')?.onResized(safely(learnOverlayWidth)))
      .then((unlisten) => (stopOverlayResized = unlisten))
      .catch(dropped)
    attempt(() =>
      win().onResized(async ({ width, height }) => {
        if (empty.value) return
        const scale = await win().scaleFactor()
        const size = { w: Math.round(width / scale), h: Math.round(height / scale) }
        if (isOwnResize(size, lastSet)) return
        saved = size
        writeAnswerSize(size)
      }),
    )
      .then((unlisten) => (stopResized = unlisten))
      .catch(dropped)
  })
  onBeforeUnmount(() => {
    attempt(() => stopResized?.()).catch(dropped)
    attempt(() => stopOverlayResized?.()).catch(dropped)
  })
}
