import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, nextTick } from 'vue'
import { deferred, fakeShell, flush } from '../support/fake-shell.js'
import { geometry } from '../../src/controller/geometry.js'

const monitor = { name: 'm', position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, workArea: null, scaleFactor: 1 }

function shellAnswers({ restored = false } = {}) {
  return (name) =>
    ({
      restore_session: restored,
      pending_update: null,
      check_permissions: { mic: true, screenRecording: true },
      get_profile: { directions: [], stack: '', codeLanguage: '', answerStyle: '' },
      me: 100,
      'window|outer_position': { x: 120, y: 120 },
      'window|outer_size': { width: 1960, height: 112 },
      'window|scale_factor': 2,
      'window|current_monitor': monitor,
    })[name] ?? null
}

let app, root

async function mountPage(fake) {
  vi.resetModules()
  if (fake) globalThis.__KW__ = fake.shell
  const { default: App } = await import('../../src/App.vue')
  const { uiState } = await import('../../src/state/index.js')
  root = document.createElement('div')
  root.id = 'app'
  document.body.append(root)
  app = createApp(App)
  app.mount(root)
  await flush()
  await nextTick()
  await flush()
  return uiState
}

const settle = async () => {
  await nextTick()
  await flush()
  await flush()
}

beforeEach(() => localStorage.clear())
afterEach(() => {
  app?.unmount()
  app = null
  delete globalThis.__KW__
  document.body.innerHTML = ''
})

describe('root component', () => {
  it('outside the shell runs as the overlay with the preview backend', async () => {
    const s = await mountPage(null)
    expect(s.view).toBe('login')
    expect(root.querySelector('.login')).not.toBeNull()
    expect(document.documentElement.dataset.theme).toBe('dark')
    expect(document.documentElement.lang).toBe('ru')
  })

  it('the overlay sizes itself to the sign-in form and takes focus for it', async () => {
    const fake = fakeShell({ answer: shellAnswers() })
    const state = await mountPage(fake)
    await settle()
    expect(state.view).toBe('login')
    const ops = fake.calls.map(([n]) => n)
    expect(ops).toContain('window|set_size')
    expect(fake.named('window|set_size')[0]).toMatchObject({ label: 'overlay', width: 980 })
    expect(ops.indexOf('center_overlay_once')).toBeLessThan(ops.indexOf('focus_for_input'))
    expect(fake.named('focus_for_input')).toEqual([{ label: 'overlay' }])
  })

  it('the overlay places the settings window and tells its page to open and to hide', async () => {
    const fake = fakeShell({ answer: shellAnswers({ restored: true }) })
    const state = await mountPage(fake)
    await settle()
    expect(state.view).toBe('overlay')
    state.answer.visible = true
    await settle()
    fake.calls.length = 0
    state.view = 'settings'
    await settle()
    expect(state.answer.visible).toBe(false)
    expect(fake.named('event|emit')).toContainEqual({ name: 'kw:answer-visible', payload: false })
    expect(fake.named('window|set_size')).toContainEqual({ label: 'settings', width: 980, height: 560 })
    // Overlay at (60, 60) logical; its top column measures 0 here, so 8 below it.
    expect(fake.named('window|set_position')).toContainEqual({ label: 'settings', x: 60, y: 68 })
    const ops = fake.calls.map(([n, a]) => (n === 'event|emit' ? a.name : n))
    expect(ops.indexOf('window|set_position')).toBeLessThan(ops.indexOf('kw:settings-open'))
    fake.fire('kw:settings-close', null)
    await settle()
    expect(state.view).toBe('overlay')
    expect(fake.named('event|emit')).toContainEqual({ name: 'kw:settings-hide', payload: null })
    expect(fake.named('window|show').concat(fake.named('window|hide'))).toEqual([])
  })

  it('the settings page opens on the panel read anew and hides once the panel is back to unread', async () => {
    const shown = []
    const answers = shellAnswers()
    const fake = fakeShell({
      label: 'settings',
      answer: (name, args) => {
        // What the panel holds as its window opens or goes.
        if (name === 'window|show' || name === 'window|hide')
          shown.push([name, root.querySelector('.settings__stack')?.value ?? root.querySelector('.settings__profile-unread')?.textContent.trim()])
        return name === 'get_profile' ? { directions: [], stack: 'Go', codeLanguage: '', answerStyle: '' } : answers(name, args)
      },
    })
    const state = await mountPage(fake)
    await settle()
    state.profile.stack = 'an edit never saved'
    state.saveState = 'error'
    state.email = 'ann@example.com'
    await settle()
    fake.fire('kw:settings-hide', null)
    await settle()
    await vi.waitFor(() => expect(fake.named('window|hide')).toHaveLength(1))
    expect(fake.named('restore_float')).toEqual([{ label: 'settings' }])
    expect([state.profileState, state.saveState, state.email, state.balanceState]).toEqual(['loading', 'idle', '', 'loading'])
    fake.fire('kw:settings-open', null)
    await settle()
    expect(fake.named('get_profile')).toHaveLength(2)
    expect(fake.named('me')).toHaveLength(2)
    expect(fake.named('focus_for_input')).toEqual([{ label: 'settings' }])
    expect(shown).toEqual([
      ['window|hide', 'Загрузка…'],
      ['window|show', 'Загрузка…'],
    ])
    await settle()
    expect(root.querySelector('.settings__stack').value).toBe('Go')
  })

  it('a settings window opened again while it hides stays open', async () => {
    const fake = fakeShell({ label: 'settings', answer: shellAnswers() })
    await mountPage(fake)
    fake.fire('kw:settings-open', null)
    fake.fire('kw:settings-hide', null)
    fake.fire('kw:settings-open', null)
    await settle()
    await new Promise((r) => setTimeout(r, 100))
    expect(fake.named('window|hide')).toEqual([])
    expect(fake.named('window|show')).toHaveLength(2)
  })

  it('the answer page sizes and shows its window and stores the user’s size', async () => {
    const fake = fakeShell({ label: 'answer', answer: shellAnswers() })
    const state = await mountPage(fake)
    fake.fire('kw:answer-visible', true)
    await settle()
    expect(state.answer.visible).toBe(true)
    expect(fake.named('window|set_size')).toEqual([{ label: 'answer', width: 980, height: 220 }])
    expect(fake.named('window|show')).toEqual([{ label: 'answer' }])
    fake.fire('answer-open', null)
    fake.fire('answer-token', 'Hello')
    await settle()
    expect(fake.named('window|set_size').at(-1)).toEqual({ label: 'answer', width: 980, height: 520 })
    fake.fire('shell:resized', { label: 'answer', width: 1962, height: 1038 })
    await settle()
    expect(localStorage.getItem('kw-answer-size')).toBeNull()
    fake.fire('shell:resized', { label: 'answer', width: 1400, height: 800 })
    await settle()
    expect(JSON.parse(localStorage.getItem('kw-answer-size'))).toEqual({ w: 700, h: 400 })
    fake.fire('answer-nav', 'prev')
    expect(state.answerPos).toBe(-1)
    fake.fire('kw:answer-visible', false)
    await settle()
    expect(fake.named('window|hide')).toEqual([{ label: 'answer' }])
  })

  it('the answer window takes the overlay’s width as it is when the window shows', async () => {
    let overlay = { width: 1960, height: 112 }
    const answers = shellAnswers()
    const fake = fakeShell({ label: 'answer', answer: (name, args) => (name === 'window|outer_size' ? overlay : answers(name, args)) })
    await mountPage(fake)
    const shownAt = async (resized) => {
      if (resized) {
        overlay = resized
        fake.fire('shell:resized', { label: 'overlay', ...resized })
      }
      fake.fire('kw:answer-visible', true)
      await settle()
      fake.fire('kw:answer-visible', false)
      await settle()
      return fake.named('window|set_size').at(-1).width
    }
    expect(await shownAt(null)).toBe(980)
    expect(await shownAt({ width: 2400, height: 112 })).toBe(1200)
    expect(await shownAt({ width: 2400, height: 300 })).toBe(1200)
    expect(await shownAt({ width: 1800, height: 300 })).toBe(900)
  })

  it('the settings page sends its theme and language; the others take them', async () => {
    const settings = fakeShell({ label: 'settings', answer: shellAnswers() })
    const s = await mountPage(settings)
    expect(settings.named('get_profile')).toHaveLength(1)
    s.theme = 'light'
    await settle()
    expect(settings.named('event|emit')).toContainEqual({ name: 'kw:ui-prefs', payload: { theme: 'light', locale: 'ru' } })
    expect(JSON.parse(localStorage.getItem('kw-settings')).theme).toBe('light')
    app.unmount()
    app = null

    const overlay = fakeShell({ answer: shellAnswers() })
    const o = await mountPage(overlay)
    overlay.fire('kw:ui-prefs', { theme: 'light', locale: 'en' })
    await settle()
    expect(o.theme).toBe('light')
    expect(document.documentElement.dataset.theme).toBe('light')
    expect(document.documentElement.lang).toBe('en')
    expect(localStorage.getItem('ui-locale')).toBe('en')
  })

  it('a second mount leaves each page listener subscribed once', async () => {
    const fake = fakeShell({ label: 'answer', answer: shellAnswers() })
    await mountPage(fake)
    app.unmount()
    const { default: App } = await import('../../src/App.vue')
    app = createApp(App)
    app.mount(root)
    await settle()
    expect(fake.count('answer-nav')).toBe(1)
    expect(fake.count('kw:answer-visible')).toBe(1)
  })

  it.each([
    [{ key: ',', ctrlKey: true }, 'overlay', (s) => s.view === 'settings', null],
    [{ key: 'Escape' }, 'settings', (s) => s.view === 'overlay', null],
    [{ key: '.', ctrlKey: true }, 'overlay', (s) => s.statusMessage === 'status.stopped', 'stop_session'],
    [{ key: 'Q', metaKey: true }, 'overlay', () => true, 'quit_app'],
    // Page keys stand in for global hotkeys only in the preview.
    [{ key: 'l', ctrlKey: true }, 'overlay', (s) => s.session === 'idle', null],
  ])('the overlay key handler: %o', async (key, view, check, command) => {
    const fake = fakeShell({ answer: shellAnswers({ restored: true }) })
    const state = await mountPage(fake)
    state.view = view
    await settle()
    fake.calls.length = 0
    document.dispatchEvent(new KeyboardEvent('keydown', key))
    await settle()
    expect(check(state)).toBe(true)
    if (command) expect(fake.named(command)).toHaveLength(1)
    expect(fake.named('start_session')).toHaveLength(0)
  })

  it('a held pointer defers the overlay’s resize until it is released', async () => {
    const fake = fakeShell({ answer: shellAnswers({ restored: true }) })
    const state = await mountPage(fake)
    await settle()
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const height = this.classList.contains('overlay-top') ? 80 : 0
      return { x: 0, y: 0, top: 0, left: 0, width: 980, height, bottom: height, right: 980 }
    })
    try {
      fake.calls.length = 0
      document.dispatchEvent(new PointerEvent('pointerdown'))
      state.modeMenuOpen = true
      await settle()
      expect(fake.named('window|set_size')).toEqual([])
      document.dispatchEvent(new PointerEvent('pointerup'))
      await settle()
      expect(fake.named('window|set_size')).toEqual([{ label: 'overlay', width: 980, height: 92 }])
    } finally {
      rect.mockRestore()
    }
  })

  it('a settings window closed while it is being placed stays hidden', async () => {
    const gate = deferred()
    const answers = shellAnswers({ restored: true })
    let hold = false
    const fake = fakeShell({ answer: (name, args) => (hold && name === 'window|outer_position' ? gate.promise : answers(name, args)) })
    const state = await mountPage(fake)
    await settle()
    hold = true
    state.view = 'settings'
    await settle()
    state.view = 'overlay'
    await settle()
    gate.resolve({ x: 0, y: 0 })
    await settle()
    expect(fake.named('event|emit')).toContainEqual({ name: 'kw:settings-hide', payload: null })
    expect(fake.named('event|emit').some((e) => e.name === 'kw:settings-open')).toBe(false)
  })

  it('an answer window hidden while it is being shown stays hidden', async () => {
    const gate = deferred()
    const answers = shellAnswers()
    const fake = fakeShell({ label: 'answer', answer: (name, args) => (name === 'window|outer_size' ? gate.promise : answers(name, args)) })
    const state = await mountPage(fake)
    fake.fire('kw:answer-visible', true)
    await settle()
    fake.fire('kw:answer-visible', false)
    await settle()
    gate.resolve({ width: 980, height: 56 })
    await settle()
    expect(fake.named('window|show')).toEqual([])
    expect(fake.named('window|hide')).toEqual([{ label: 'answer' }])
    expect(state.answer.visible).toBe(false)
  })

  it.each([
    [{ key: ',', ctrlKey: true }],
    [{ key: '.', ctrlKey: true }],
  ])('the overlay ignores %o while it is still loading', async (key) => {
    const gate = deferred()
    const answers = shellAnswers({ restored: true })
    const fake = fakeShell({ answer: (name, args) => (name === 'restore_session' ? gate.promise : answers(name, args)) })
    const state = await mountPage(fake)
    expect(state.view).toBe('loading')
    document.dispatchEvent(new KeyboardEvent('keydown', key))
    await settle()
    expect(state.view).toBe('loading')
    expect(state.statusMessage).toBe('status.pressStart')
    expect(fake.named('stop_session')).toEqual([])
    gate.resolve(true)
    await settle()
    expect(state.view).toBe('overlay')
  })

  it('the answer page takes the mode of a solve from the overlay', async () => {
    const fake = fakeShell({ label: 'answer', answer: shellAnswers() })
    const state = await mountPage(fake)
    fake.fire('answer-open', null)
    fake.fire('kw:answer-mode', 'fix')
    expect(state.answer.mode).toBe('fix')
    fake.fire('kw:answer-mode', 'not-a-mode')
    expect(state.answer.mode).toBe('fix')
    fake.fire('answer-open', null)
    fake.fire('kw:answer-mode', '')
    expect(state.answer.mode).toBe('')
  })

  it('after a restored sign-in the overlay asks for the account and the profile once each', async () => {
    const fake = fakeShell({ answer: shellAnswers({ restored: true }) })
    await mountPage(fake)
    await settle()
    expect(fake.named('me')).toHaveLength(1)
    expect(fake.named('get_profile')).toHaveLength(1)
  })

  it('the overlay says that the sign-in will not be kept until the notice is closed', async () => {
    const fake = fakeShell({ answer: shellAnswers({ restored: true }) })
    await mountPage(fake)
    await settle()
    expect(document.querySelector('.banner--keyring')).toBeNull()
    fake.fire('sign-in-not-kept', null)
    await settle()
    const banner = document.querySelector('.banner--keyring')
    expect(banner.querySelector('.banner__title').textContent).toBe('Вход не запомнится')
    expect(banner.querySelector('.banner__hint').textContent).toBe('Хранилище паролей системы недоступно: после выхода придётся войти снова.')
    banner.querySelector('.banner__close').click()
    await settle()
    expect(document.querySelector('.banner--keyring')).toBeNull()
  })
})

describe('the overlay keeps its toolbar under a still pointer', () => {
  // Banners 58 px high, 8 px apart, above a 44 px toolbar, and the mode menu under it; the space
  // the page holds above the column moves everything in it down.
  const bannerStep = 66
  let rect
  beforeEach(() => {
    rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const column = document.querySelector('.overlay-top')
      const banners = document.querySelectorAll('.banner').length
      const top = 6 + (parseFloat(column?.style.marginTop) || 0)
      const box = (y, height) => ({ x: 0, y, top: y, left: 0, width: 980, height, bottom: y + height, right: 980 })
      if (this === column) return box(top, banners * bannerStep + 44)
      if (this.classList.contains('pill')) return box(top + banners * bannerStep, 44)
      if (this.classList.contains('mo__menu')) return box(top + banners * bannerStep + 50, 200)
      return box(0, 0)
    })
  })
  afterEach(() => {
    rect.mockRestore()
    vi.useRealTimers()
  })

  // The window at (60, 200) logical, scale 2, on a monitor whose work area starts at the top;
  // it moves where the page puts it.
  async function mountOverlay(y = 400) {
    const answers = shellAnswers({ restored: true })
    let at = { x: 120, y }
    const fake = fakeShell({
      answer: (name, args) => {
        if (name === 'window|set_position') at = { x: args.x * 2, y: args.y * 2 }
        if (name === 'window|outer_position') return at
        return answers(name, args)
      },
    })
    const state = await mountPage(fake)
    await settle()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    fake.calls.length = 0
    return { fake, state }
  }
  const run = (ms = 0) => vi.advanceTimersByTimeAsync(ms)
  const geometryCalls = (fake) => fake.calls.filter(([n]) => n === 'window|set_position' || n === 'window|set_size')
  const click = async (selector) => {
    document.dispatchEvent(new PointerEvent('pointerdown'))
    document.dispatchEvent(new PointerEvent('pointerup'))
    document.querySelector(selector).click()
    await run()
  }

  it('a banner above grows the overlay upwards; closing it moves the overlay back once a double-click is over', async () => {
    const { fake } = await mountOverlay()
    fake.fire('update-ready', '2.0.0')
    await run()
    expect(geometryCalls(fake)).toEqual([
      ['window|set_position', { label: 'overlay', x: 60, y: 134 }],
      ['window|set_size', { label: 'overlay', width: 980, height: 56 + bannerStep }],
    ])

    fake.calls.length = 0
    await click('.banner__close')
    expect(document.querySelector('.banner')).toBeNull()
    expect(geometryCalls(fake)).toEqual([])
    expect(document.querySelector('.overlay-top').style.marginTop).toBe(`${bannerStep}px`)
    expect(document.querySelector('.pill').getBoundingClientRect().top).toBe(6 + bannerStep)

    await run(geometry.doubleClickMs)
    expect(geometryCalls(fake)).toEqual([
      ['window|set_position', { label: 'overlay', x: 60, y: 200 }],
      ['window|set_size', { label: 'overlay', width: 980, height: 56 }],
    ])
    expect(document.querySelector('.overlay-top').style.marginTop).toBe('')
  })

  it('at the top of the screen a banner grows the overlay up to the work area and pushes the toolbar down by the rest', async () => {
    const { fake } = await mountOverlay(24)
    fake.fire('update-ready', '2.0.0')
    await run()
    expect(fake.named('window|set_position')).toEqual([{ label: 'overlay', x: 60, y: 0 }])
  })

  it('a press that comes again before the double-click is over keeps the overlay as it is', async () => {
    const { fake, state } = await mountOverlay()
    state.modeMenuOpen = true
    await run()
    const open = fake.named('window|set_size')
    expect(open).toHaveLength(1)
    document.dispatchEvent(new PointerEvent('pointerdown'))
    document.dispatchEvent(new PointerEvent('pointerup'))
    state.modeMenuOpen = false
    await run(geometry.doubleClickMs - 100)
    document.dispatchEvent(new PointerEvent('pointerdown'))
    document.dispatchEvent(new PointerEvent('pointerup'))
    await run(geometry.doubleClickMs - 100)
    expect(fake.named('window|set_size')).toEqual(open)
    await run(100)
    expect(fake.named('window|set_size').at(-1)).toEqual({ label: 'overlay', width: 980, height: 56 })
    expect(open).toEqual([{ label: 'overlay', width: 980, height: 6 + 50 + 200 + 6 }])
  })
})

