// The root component's per-role wiring: the page's role from its window's label, theme and
// language on the document, the shell listeners of each role, and the stored preferences.
import { onBeforeUnmount, onMounted, watch, watchEffect } from 'vue'
import { replaceSubscriptions } from '../backend/subscriptions.js'
import { isLocale, locale, setLocale } from '../state/i18n.js'
import { prefFields, savePrefField } from '../state/prefs.js'
import { taskModeKeys } from '../state/platform.js'
import { answerScrollStep } from './controller.js'
import { answerKey, overlayKey, settingsKey } from './keyboard.js'
import { useAnswerWindow, useOverlayPlacement, useSettingsWindow } from './placement.js'
import { usePressGuard } from './presses.js'

export function roleOfLabel(label) {
  if (label === 'answer') return 'answer'
  if (label === 'settings') return 'settings'
  return 'pill'
}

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

  // Every window's controls move or go under the pointer between the presses of a double-click.
  usePressGuard(host, dom)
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

function useOverlayRole(ctx) {
  const { state, controller, doc, dom, host, listen, shell } = ctx
  onMounted(() => controller.bootOverlay())
  dom.add(doc, 'keydown', (e) => overlayKey(e, ctx))
  dom.add(host, 'focus', () => {
    if (state.view === 'overlay' || state.view === 'settings') controller.refreshPermissions()
  })
  useOverlayPlacement(ctx)
  if (!shell) return
  listen('kw:settings-close', () => {
    if (state.view === 'settings') state.view = 'overlay'
  })
  listen('kw:settings-logout', () => controller.signOut())
}

function useAnswerRole(ctx) {
  const { state, controller, doc, dom, host, listen, shell } = ctx
  dom.add(doc, 'keydown', (e) => answerKey(e, ctx))
  if (!shell) return
  useAnswerWindow(ctx)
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
  // Only the overlay page starts solves, so only it knows their task mode.
  listen('kw:answer-mode', ({ payload }) => {
    if (payload === '' || taskModeKeys.includes(payload)) state.answer.mode = payload
  })
}

function useSettingsRole(ctx) {
  const { controller, doc, dom, shell } = ctx
  const reload = () => {
    controller.reloadProfileWithRetry()
    controller.reloadAccount()
  }
  onMounted(reload)
  dom.add(doc, 'keydown', (e) => settingsKey(e, ctx))
  if (shell) useSettingsWindow({ ...ctx, reload })
}
