// Window geometry and visibility inside the shell: the overlay sizes itself to its content and
// places the answer and settings windows under it; the answer page sizes and shows its own
// window. Every step that awaits the shell checks afterwards that it is still wanted, so a
// window closed while it was being shown stays closed.
import { computed, nextTick, onBeforeUnmount, onMounted, watch } from 'vue'
import { attempt } from '../backend/subscriptions.js'
import { readAnswerSize, writeAnswerSize } from '../state/storage.js'
import { hasAnswerContent } from '../state/uiState.js'
import { geometry, isOwnResize, keepToolbarPlace, logicalWidth, overlayHeight, placeUnder } from './geometry.js'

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
  let lastToolbarTop = null // the toolbar's top in the window when the size was last set
  let held = 0 // space kept above the top column, see holdToolbarPlace
  let pointerHeld = false
  let settling = false
  let fitPending = false
  let holdTimer = null
  let settleTimer = null
  let observers = []

  // Until the window follows, space above the top column keeps the toolbar where it was in
  // the window when what is above it shrank.
  function holdToolbarPlace(px) {
    held = Math.max(0, px)
    const top = doc.querySelector('.overlay-top')
    if (top) top.style.marginTop = held > 0 ? `${held}px` : ''
  }

  // At once, as the content changes, so that the toolbar is never drawn or hovered elsewhere.
  // It only adds space: a fit under way decides when the space goes.
  function keepToolbarInWindow() {
    const toolbar = doc.querySelector('.pill')
    if (!toolbar || lastToolbarTop == null) return
    const gone = lastToolbarTop - (toolbar.getBoundingClientRect().top - held)
    if (gone > held) holdToolbarPlace(gone)
  }

  // The layout as it would be without the held space.
  function measureOverlay() {
    const menu = doc.querySelector('.dp__menu, .mo__menu, .st__menu')
    const toolbar = doc.querySelector('.pill')
    return {
      view: state.view,
      login: heightOf(doc.querySelector('.login')),
      top: heightOf(doc.querySelector('.overlay-top')),
      content: heightOf(doc.querySelector('.overlay-scroll > :first-child')) ?? 0,
      menuBottom: menu ? menu.getBoundingClientRect().bottom - held : null,
      toolbarTop: toolbar ? toolbar.getBoundingClientRect().top - held : null,
    }
  }

  // A fit waits while a pointer is held; for the double-click interval after its release, one
  // that would shrink the window or move it down waits too, so that a second click lands on
  // this window, where the first one did, and not on whatever the window uncovers.
  function mustWait(height, shift) {
    return pointerHeld || (settling && (height < lastHeight || shift < 0))
  }

  function setOverlaySize(width, height) {
    lastHeight = height
    lastWidth = width
    return attempt(() => win().setSize({ width, height }))
  }

  // The overlay's place in physical pixels with its scale factor, and its monitor.
  async function readOverlayPlace() {
    const overlay = win()
    const [pos, scale, monitor] = await Promise.all([overlay.outerPosition(), overlay.scaleFactor(), overlay.currentMonitor()])
    return { overlay: { x: pos.x, y: pos.y, scale }, monitor }
  }

  // Moves the overlay by as much as the content above its toolbar changed, together with the
  // resize, so that the toolbar stays where it is on screen; then the held space goes.
  async function keepToolbarOnScreen(shift, width, height) {
    lastHeight = height
    lastWidth = width
    try {
      const at = keepToolbarPlace({ ...(await readOverlayPlace()), shift })
      await Promise.all([win().setPosition(at), win().setSize({ width, height })])
    } finally {
      holdToolbarPlace(0)
    }
  }

  async function placeUnderOverlay(target, width, height, resize) {
    const place = await readOverlayPlace()
    const top = heightOf(doc.querySelector('.overlay-top'))
    const at = placeUnder({ ...place, top, height })
    if (resize) await target.setSize({ width, height })
    await target.setPosition(at)
  }

  async function placeAnswerWindow() {
    const answer = shell.window('answer')
    if (answer) await placeUnderOverlay(answer, geometry.overlayWidth, geometry.answerHeight, false)
  }

  async function fitNow() {
    const measured = measureOverlay()
    const height = overlayHeight(measured)
    if (height == null) return
    const width = geometry.overlayWidth
    const { toolbarTop } = measured
    const shift = toolbarTop != null && lastToolbarTop != null ? toolbarTop - lastToolbarTop : 0
    holdToolbarPlace(-shift)
    if (mustWait(height, shift)) {
      fitPending = true
      // A menu that opened meanwhile still gets its room below.
      if (!pointerHeld && height + held > lastHeight) setOverlaySize(width, height + held).catch(dropped)
      return
    }
    const unchanged = height === lastHeight && width === lastWidth && shift === 0
    lastToolbarTop = toolbarTop
    if (unchanged) return
    if (shift === 0) setOverlaySize(width, height).catch(dropped)
    else await keepToolbarOnScreen(shift, width, height)
    if (state.answer.visible) await placeAnswerWindow()
  }

  // One fit at a time: each reads the window's place after the one before has moved it.
  let fits = Promise.resolve()
  function fitOverlay() {
    keepToolbarInWindow()
    const run = fits.then(fitNow)
    fits = run.catch(dropped)
    return run
  }

  const runPendingFit = () => {
    if (!fitPending) return
    fitPending = false
    if (shell) safely(fitOverlay)()
  }
  const settled = () => {
    settling = false
    settleTimer = null
    runPendingFit()
  }
  // Resizing the window under a pressed pointer would cancel a drag or a click.
  const releasePointer = () => {
    pointerHeld = false
    if (holdTimer != null) clearTimeout(holdTimer)
    holdTimer = null
    settling = true
    if (settleTimer != null) clearTimeout(settleTimer)
    settleTimer = setTimeout(settled, geometry.doubleClickMs)
    runPendingFit()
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
    if (settleTimer != null) clearTimeout(settleTimer)
    for (const o of observers) o.disconnect()
  })

  if (!shell) return

  // Size changes of the column, and banners, toolbar or strip coming and going in it: these
  // are reported before the page next runs a timer, which may look for what is hovered.
  const observe = () => {
    for (const o of observers) o.disconnect()
    observers = []
    const el = doc.querySelector('.overlay-top') ?? doc.querySelector('.login')
    if (!el) return
    if (typeof host.ResizeObserver === 'function') {
      const sizes = new host.ResizeObserver(safely(fitOverlay))
      sizes.observe(el)
      observers.push(sizes)
    }
    if (typeof host.MutationObserver === 'function') {
      const children = new host.MutationObserver(safely(fitOverlay))
      children.observe(el, { childList: true })
      observers.push(children)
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

  // The settings page shows and hides its window itself (useSettingsWindow), so that it hides
  // only once it has drawn the panel as it opens again; this page places the window first.
  const settingsOpening = generations()
  watch(
    () => state.view,
    (view, old) => {
      const settings = shell.window('settings')
      if (!settings) return
      const gen = settingsOpening.next()
      if (view === 'settings') {
        if (state.answer.visible) controller.setAnswerVisible(false)
        safely(async () => {
          await placeUnderOverlay(settings, lastWidth, geometry.settingsHeight, true)
          if (settingsOpening.isCurrent(gen) && state.view === 'settings') controller.emitToWindows('kw:settings-open', null)
        })()
      } else if (old === 'settings') {
        controller.emitToWindows('kw:settings-hide', null)
      }
    },
  )
}

// Two display frames from now: the frame after the next one begins once the next is drawn.
const framesDrawn = (host) =>
  new Promise((done) => host.requestAnimationFrame(() => host.requestAnimationFrame(() => done())))

// A window that opens shows its last frame until its page draws anew: what it is to open on is
// drawn before it hides, so that it never opens on what it showed before. (A hidden page
// draws nothing.)
async function drawnBeforeHiding(host, doc) {
  if (doc.visibilityState !== 'hidden' && host.requestAnimationFrame) await framesDrawn(host)
}

// The settings page: its window shown when the overlay page has placed it, on the panel as
// it opens, which reads the profile and the account anew; and hidden once the panel has been
// drawn back in that state.
export function useSettingsWindow({ controller, backend, shell, host, doc, listen, reload }) {
  const win = () => shell.currentWindow()
  const showing = generations()
  listen(
    'kw:settings-open',
    safely(async () => {
      const gen = showing.next()
      controller.clearSettingsReads()
      reload()
      await win().show()
      if (showing.isCurrent(gen)) backend.focusForInput('settings')
    }),
  )
  listen(
    'kw:settings-hide',
    safely(async () => {
      const gen = showing.next()
      backend.restoreFloat('settings')
      controller.clearSettingsReads()
      await drawnBeforeHiding(host, doc)
      if (showing.isCurrent(gen)) await win().hide()
    }),
  )
}

// The answer page: its window takes the overlay's width and the saved or the empty height.
export function useAnswerWindow({ state, shell, host, doc }) {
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
      if (!visible) {
        await drawnBeforeHiding(host, doc)
        if (!showing.isCurrent(gen)) return
        return await win().hide()
      }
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
