// The root component's per-role wiring: theme and language on the document, the shell
// listeners, and the window geometry of the overlay, answer and settings pages.
import { computed, nextTick, onBeforeUnmount, onMounted, watch, watchEffect } from 'vue'
import { replaceSubscriptions, attempt } from '../backend/subscriptions.js'
import { isLocale, locale, setLocale } from '../state/i18n.js'
import { prefFields, savePrefField } from '../state/prefs.js'
import { readAnswerSize, writeAnswerSize } from '../state/storage.js'
import { hasAnswerContent } from '../state/uiState.js'
import { answerScrollStep } from './controller.js'
import { geometry, isOwnResize, logicalWidth, overlayHeight, placeUnder } from './geometry.js'

export function roleOfLabel(label) {
  if (label === 'answer') return 'answer'
  if (label === 'settings') return 'settings'
  return 'pill'
}

const dropped = () => {}

// Document and window listeners, removed together at unmount.
function domListeners() {
  const added = []
  return {
    add(target, type, fn, options) {
      target?.addEventListener?.(type, fn, options)
      added.push(() => target?.removeEventListener?.(type, fn, options))
    },
    removeAll() {
      for (const remove of added.splice(0)) remove()
    },
  }
}

const heightOf = (el) => (el ? el.getBoundingClientRect().height : null)

// Mount steps every role shares, then the role's own. Call from the root component's setup.
export function useRoleWiring({ role, state, controller, backend, shell, host = globalThis }) {
  const doc = host.document
  const dom = domListeners()
  const shellListeners = []
  const listen = (name, handler) => shellListeners.push([name, handler])

  useThemeAndLanguage(state, host, dom)
  controller.wireBackendEvents()

  if (shell) {
    listen('kw:answer-visible', ({ payload }) => (state.answer.visible = payload))
    if (role === 'settings') {
      watch([() => state.theme, locale], ([theme, loc]) => controller.emitToWindows('kw:ui-prefs', { theme, locale: loc }))
    } else {
      listen('kw:ui-prefs', ({ payload }) => {
        if (payload?.theme) state.theme = payload.theme
        if (isLocale(payload?.locale)) setLocale(payload.locale)
      })
    }
  }

  onMounted(() => {
    if (shell) replaceSubscriptions(shell, host, '__kwAppUnlisten', shellListeners)
  })

  const ctx = { state, controller, backend, shell, host, doc, dom, listen }
  if (role === 'pill') useOverlayRole(ctx)
  else if (role === 'answer') useAnswerRole(ctx)
  else useSettingsRole(ctx)

  if (role !== 'answer') storePrefsOnChange(state)
  onBeforeUnmount(() => dom.removeAll())
}

function useThemeAndLanguage(state, host, dom) {
  const media = host.matchMedia?.('(prefers-color-scheme: light)') ?? null
  const prefersLight = { value: media?.matches ?? false }
  const apply = () => {
    const root = host.document?.documentElement
    if (!root) return
    const effective = state.theme === 'system' ? (prefersLight.value ? 'light' : 'dark') : state.theme
    root.dataset.theme = effective
    root.lang = locale.value
  }
  const onScheme = (e) => {
    prefersLight.value = e.matches
    apply()
  }
  dom.add(media, 'change', onScheme)
  watchEffect(apply)
}

// Each page writes only the field that changed in it (see savePrefField).
function storePrefsOnChange(state) {
  for (const field of prefFields) watch(() => state[field], (v) => savePrefField(field, v, state))
}

function useOverlayRole({ state, controller, backend, shell, host, doc, dom, listen }) {
  const win = shell ? () => shell.currentWindow() : () => null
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

  const safely = (step) => () => attempt(step).catch(dropped)

  onMounted(() => controller.bootOverlay())
  dom.add(doc, 'keydown', (e) => overlayKey(e, { state, controller, backend, shell, host }))
  dom.add(host, 'focus', () => {
    if (state.view === 'overlay' || state.view === 'settings') controller.refreshPermissions()
  })
  const releasePointer = () => {
    pointerHeld = false
    if (holdTimer != null) clearTimeout(holdTimer)
    holdTimer = null
    if (fitPending) {
      fitPending = false
      if (shell) safely(fitOverlay)()
    }
  }
  dom.add(
    doc,
    'pointerdown',
    () => {
      pointerHeld = true
      if (holdTimer != null) clearTimeout(holdTimer)
      holdTimer = setTimeout(releasePointer, geometry.pointerHoldMs)
    },
    true,
  )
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

  watch(
    () => state.view,
    (view, old) => {
      const settings = shell.window('settings')
      if (!settings) return
      if (view === 'settings') {
        if (state.answer.visible) controller.setAnswerVisible(false)
        safely(async () => {
          await placeUnderOverlay(settings, lastWidth, geometry.settingsHeight, true)
          await settings.show()
          backend.focusForInput('settings')
          controller.emitToWindows('kw:settings-open', null)
        })()
      } else if (old === 'settings') {
        backend.restoreFloat('settings')
        safely(() => settings.hide())()
      }
    },
  )

  listen('kw:settings-close', () => {
    if (state.view === 'settings') state.view = 'overlay'
  })
  listen('kw:settings-logout', () => controller.signOut())
}

function overlayKey(e, { state, controller, backend, shell, host }) {
  if (e.key === 'Escape') {
    if (state.view === 'settings') state.view = 'overlay'
    else if (state.answer.isStreaming) controller.cancelStreaming()
    else if (state.answer.visible) controller.hideAnswer()
    return
  }
  const ctrl = e.ctrlKey || e.metaKey
  if (ctrl && (e.key === 'q' || e.key === 'Q')) {
    e.preventDefault()
    backend.quit()
    return
  }
  if (!ctrl || state.view === 'login') return
  const handled = () => e.preventDefault()
  if (e.key === '.') return handled(), controller.endSession()
  if (e.key === ',') return handled(), (state.view = state.view === 'settings' ? 'overlay' : 'settings')
  if (shell) return
  // The preview has no global hotkeys: the same actions on page keys.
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

function useAnswerRole({ state, controller, shell, host, doc, dom, listen }) {
  let saved = readAnswerSize()
  let lastSet = { w: 0, h: 0 }
  const empty = computed(() => !state.answer.isStreaming && !hasAnswerContent(state.answer))

  dom.add(doc, 'keydown', (e) => {
    if (e.key !== 'Escape') return
    if (state.answer.isStreaming) controller.cancelStreaming()
    else if (state.answer.visible) controller.hideAnswer()
  })

  if (!shell) return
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

  watch([() => state.answer.visible, empty], async ([visible, isEmpty]) => {
    try {
      if (!visible) return await win().hide()
      const width = Math.round(await readOverlayWidth())
      const height = Math.round(isEmpty ? geometry.emptyAnswerHeight : saved.h)
      lastSet = { w: width, h: height }
      await win().setSize({ width, height })
      await win().show()
    } catch {
      // A failed window operation ends this step.
    }
  })

  let stopResized = null
  onMounted(() => {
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
  onBeforeUnmount(() => attempt(() => stopResized?.()).catch(dropped))

  listen('answer-nav', ({ payload }) => {
    const action = {
      explain: () => host.dispatchEvent(new host.Event('kw:explain')),
      prev: () => controller.showPrevAnswer(),
      next: () => controller.showNextAnswer(),
      'scroll-up': () => controller.scrollAnswer(-answerScrollStep),
      'scroll-down': () => controller.scrollAnswer(answerScrollStep),
    }[payload]
    action?.()
  })
}

function useSettingsRole({ controller, doc, dom, listen }) {
  const reload = () => {
    controller.reloadProfileWithRetry()
    controller.reloadAccount()
  }
  onMounted(reload)
  listen('kw:settings-open', reload)
  dom.add(doc, 'keydown', (e) => {
    if (e.key === 'Escape') controller.closeSettings()
  })
}
