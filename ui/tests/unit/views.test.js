import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mountView, settle, unmountView } from '../support/mount.js'
import { meterHeights, createPillDrag, validDisplay } from '../../src/views/toolbar.js'
import { transcriptWindow } from '../../src/views/transcript.js'
import { directionsLabel, normaliseDirections, placePopover } from '../../src/views/settings.js'

let view
beforeEach(() => localStorage.clear())
afterEach(() => {
  unmountView(view)
  view = null
})

const displays = [
  { index: 1, label: 'Main display (1920×1080)', isMain: true },
  { index: 2, label: 'Display (1280×1024)', isMain: false },
]

const q = (sel) => view.el.querySelector(sel)
const title = (sel) => q(sel)?.getAttribute('title')
const mouse = (el, type, init = {}) => el.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, ...init }))

describe('level meter', () => {
  it.each([
    [0, true, [3, 3, 3, 3, 3]],
    [0.7, false, [3, 3, 3, 3, 3]],
    [0.5, true, [6.575, 9.5, 7.875, 9.175, 6.9]],
    [1, true, [10.15, 16, 12.75, 15.35, 10.8]],
    [3, true, [16, 16, 16, 16, 16]],
  ])('level %s, active %s', (level, active, heights) => {
    meterHeights(level, active).forEach((h, i) => expect(h).toBeCloseTo(heights[i], 9))
  })
})

describe('toolbar', () => {
  const load = (answers = {}) => mountView('PillToolbar', { answers: { list_displays: displays, ...answers } })

  it.each([
    ['en', 'idle', 0, { answer: true, add: true, analyze: true }, 'Start session', 'Not listening'],
    ['en', 'recording', 0, { answer: false, add: false, analyze: false }, 'Stop session', 'Listening'],
    ['en', 'recording', 4, { answer: false, add: true, analyze: false }, 'Stop session', 'Listening'],
    ['ru', 'streaming', 1, { answer: false, add: false, analyze: true }, 'Завершить сессию', 'Слушаю'],
  ])('%s, %s with %i screens queued', async (lang, session, shots, disabled, sessionTip, indicatorTip) => {
    view = await load()
    view.s.setLocale(lang)
    view.state.session = session
    view.state.shots = Array.from({ length: shots }, (_, i) => ({ id: i + 1, index: i + 1, thumb: 'data:image/png;base64,' }))
    await settle()
    expect(q('.pill__answer').disabled).toBe(disabled.answer)
    expect(q('.pill__add').disabled).toBe(disabled.add)
    expect(q('.pill__analyze').disabled).toBe(disabled.analyze)
    for (const always of ['.pill__mode', '.pill__chat', '.pill__timer-btn', '.pill__settings', '.pill__quit'])
      expect(q(always).disabled).toBe(false)
    expect(title('.pill__timer-btn')).toBe(sessionTip)
    expect(title('.pill__listen')).toBe(indicatorTip)
    expect(q('.pill__add-count')?.textContent ?? '').toBe(shots ? String(shots) : '')
    expect(q('.pill__timer').classList.contains('pill__timer--idle')).toBe(session === 'idle')
    expect(q('.pill__spinner') != null).toBe(session === 'streaming')
  })

  it('names its controls by their tooltips, in both languages', async () => {
    view = await load()
    view.s.setLocale('en')
    await settle()
    expect(title('.pill__answer')).toBe('AI Answer (Ctrl+Alt+2)')
    expect(title('.pill__add')).toBe('Add a screen (Ctrl+Alt+3) — for a task that doesn\'t fit one screen')
    expect(title('.pill__analyze')).toBe('Analyze Screen (Ctrl+Alt+1)')
    expect(title('.pill__mode')).toBe('Mode: Auto (Ctrl+Alt+M)')
    expect(title('.pill__settings')).toBe('Settings Ctrl+,')
    expect(title('.pill__quit')).toBe('Quit app Ctrl+Q')
    expect(title('.pill__display')).toBe('Screen: Main display (1920×1080)')
    // Icon-only buttons carry their tooltip as their name; decorations are hidden.
    for (const sel of ['.pill__settings', '.pill__quit', '.pill__display'])
      expect(q(sel).getAttribute('aria-label')).toBe(title(sel))
    expect(q('.meter').getAttribute('aria-hidden')).toBe('true')
    view.state.solveMode = 'fix'
    view.s.setLocale('ru')
    view.state.session = 'streaming'
    await settle()
    expect(title('.pill__mode')).toBe('Режим: Код ревью (Ctrl+Alt+M)')
    expect(q('.pill__mode').textContent).toContain('Ревью')
    expect(q('.pill__split').classList.contains('pill__split--mode')).toBe(true)
    expect(q('.pill__spinner').getAttribute('aria-hidden')).toBe('true')
    for (const svg of view.el.querySelectorAll('svg')) expect(svg.getAttribute('aria-hidden')).toBe('true')
  })

  it('drags the window from its own surface after 5 px, never from a control', async () => {
    const startDrag = vi.fn()
    const drag = createPillDrag(startDrag, window)
    const surface = document.createElement('div')
    const button = document.createElement('button')
    const inner = document.createElement('span')
    button.append(inner)
    document.body.append(surface, button)
    const press = (target, x = 10, y = 10) => drag({ button: 0, target, clientX: x, clientY: y })
    const move = (x, y) => window.dispatchEvent(new MouseEvent('mousemove', { clientX: x, clientY: y }))
    press(surface)
    move(14, 14)
    window.dispatchEvent(new MouseEvent('mouseup'))
    move(30, 30)
    expect(startDrag).not.toHaveBeenCalled()
    press(surface)
    move(10, 15)
    move(40, 40)
    expect(startDrag).toHaveBeenCalledTimes(1)
    press(inner)
    move(40, 40)
    drag({ button: 2, target: surface, clientX: 0, clientY: 0 })
    move(40, 40)
    expect(startDrag).toHaveBeenCalledTimes(1)
  })

  it('adds a screen on a short press, opens the tray on a long one, and never drags from it', async () => {
    view = await load()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    view.state.session = 'recording'
    await settle()
    const add = q('.pill__add')
    mouse(add, 'mousedown')
    mouse(add, 'mouseup')
    expect(view.fake.named('add_screenshot')).toEqual([{ displayIndex: 1 }])
    // A long press with nothing queued does nothing.
    mouse(add, 'mousedown')
    vi.advanceTimersByTime(400)
    mouse(add, 'mouseup')
    expect(view.fake.named('add_screenshot')).toHaveLength(1)
    expect(view.state.shotTrayOpen).toBe(false)
    view.state.shots = [{ id: 7, index: 1, thumb: 'data:image/png;base64,' }]
    await settle()
    mouse(add, 'mousedown')
    vi.advanceTimersByTime(400)
    expect(view.state.shotTrayOpen).toBe(true)
    mouse(add, 'mouseup')
    expect(view.fake.named('add_screenshot')).toHaveLength(1)
    // A short press closes the open tray instead of adding.
    mouse(add, 'mousedown')
    mouse(add, 'mouseup')
    expect(view.state.shotTrayOpen).toBe(false)
    expect(view.fake.named('add_screenshot')).toHaveLength(1)
    // Leaving the button cancels the press.
    mouse(add, 'mousedown')
    mouse(add, 'mouseleave')
    mouse(add, 'mouseup')
    expect(view.fake.named('add_screenshot')).toHaveLength(1)
    // The button keeps its presses from the toolbar root, which would start a drag.
    const reached = []
    for (const type of ['mousedown', 'mouseup']) q('.pill').addEventListener(type, (e) => reached.push(`${e.target.className} ${type}`))
    mouse(add, 'mousedown')
    window.dispatchEvent(new MouseEvent('mousemove', { clientX: 400, clientY: 400 }))
    mouse(add, 'mouseup')
    expect(reached).toEqual([])
    expect(view.fake.named('window|start_dragging')).toEqual([])
    mouse(q('.pill__message'), 'mousedown')
    expect(reached).toEqual(['pill__message mousedown'])
  })

  it('closes the screen tray once its last screen is gone, removed or cleared', async () => {
    const shot = (id) => ({ id, index: id, thumb: 'data:image/png;base64,' })
    view = await load()
    for (const last of ['shot-dropped', 'shots-cleared']) {
      view.state.shots = [shot(1), shot(2)]
      view.state.shotTrayOpen = true
      await settle()
      view.fake.fire('shot-dropped', 1)
      await settle()
      expect(q('.st__menu'), last).not.toBeNull()
      view.fake.fire(last, last === 'shot-dropped' ? 2 : null)
      await settle()
      expect(view.state.shotTrayOpen, last).toBe(false)
      expect(q('.st__menu'), last).toBeNull()
    }
  })

  it('closes each open menu on a click outside its own root', async () => {
    view = await load()
    view.state.shots = [{ id: 1, index: 1, thumb: 'data:image/png;base64,' }]
    Object.assign(view.state, { displayPickerOpen: true, modeMenuOpen: true, shotTrayOpen: true })
    await settle()
    mouse(q('.pill__split-sep'), 'click')
    expect(view.state).toMatchObject({ displayPickerOpen: false, modeMenuOpen: true, shotTrayOpen: false })
    view.state.shotTrayOpen = true
    await settle()
    mouse(q('.st__head'), 'click')
    expect(view.state).toMatchObject({ modeMenuOpen: true, shotTrayOpen: true })
    mouse(q('.pill__message'), 'click')
    expect(view.state).toMatchObject({ modeMenuOpen: false, shotTrayOpen: false })
    // A menu's own toggle alone decides.
    mouse(q('.pill__display'), 'click')
    expect(view.state.displayPickerOpen).toBe(true)
    await settle()
    mouse(q('.pill__display'), 'click')
    expect(view.state.displayPickerOpen).toBe(false)
  })

  it.each([
    ['a stored display that is not there becomes the main one', '3', displays, 1, '1'],
    ['a stored display that is there stays', '2', displays, 2, '2'],
    ['a failed list offers the main display', '2', { reject: true }, 1, '1'],
  ])('%s', async (_, stored, list, chosen, storedAfter) => {
    localStorage.setItem('kw-screenshot-display', stored)
    view = await load({
      list_displays: list.reject
        ? () => {
            throw 'no displays'
          }
        : list,
    })
    view.state.session = 'recording'
    await settle()
    mouse(q('.pill__analyze'), 'click')
    expect(view.fake.named('solve_screenshot')).toEqual([{ displayIndex: chosen, mode: 'auto' }])
    expect(localStorage.getItem('kw-screenshot-display')).toBe(storedAfter)
    view.state.displayPickerOpen = true
    await settle()
    expect([...view.el.querySelectorAll('.dp__item')].map((b) => b.textContent)).toEqual(
      list.reject ? ['Main displaymain✓'] : ['Main display (1920×1080)main' + (chosen === 1 ? '✓' : ''), 'Display (1280×1024)' + (chosen === 2 ? '✓' : '')],
    )
    expect(validDisplay(5, [])).toBe(1)
  })

  it('picks a display and a task mode from the menus', async () => {
    view = await load()
    view.state.displayPickerOpen = true
    await settle()
    mouse(view.el.querySelectorAll('.dp__item')[1], 'click')
    expect(view.state.displayPickerOpen).toBe(false)
    expect(localStorage.getItem('kw-screenshot-display')).toBe('2')
    view.state.modeMenuOpen = true
    await settle()
    mouse(view.el.querySelectorAll('.mo__item')[3], 'click')
    expect(view.state).toMatchObject({ solveMode: 'trace', modeMenuOpen: false })
  })
})

describe('transcript strip', () => {
  const tr = (finalTail, finalLen, freshFrom) => transcriptWindow({ finalTail, finalLen, freshFrom, partialTail: '' })
  const ten = '0123456789'
  const big = 'x'.repeat(10_000)
  it.each([
    ['all fresh', tr(ten, 10, 0), '', ten],
    ['all asked about', tr(ten, 10, 10), ten, ''],
    ['a mark beyond the end', tr(ten, 10, 15), ten, ''],
    ['a mark inside', tr(ten, 10, 4), '0123', '456789'],
    ['a tail of a longer text', tr('6789', 10, 8), '67', '89'],
    ['a mark before the tail', tr('6789', 10, 2), '', '6789'],
    ['the last 4,000 of 10,000, 1,000 of them asked about', tr(big, 10_000, 7000), 'x'.repeat(1000), 'x'.repeat(3000)],
    ['the last 4,000 of 10,000, none asked about', tr(big, 10_000, 5000), '', 'x'.repeat(4000)],
    ['astral characters count once', tr('a😀b😀c', 5, 2), 'a😀', 'b😀c'],
  ])('%s', (_, { consumed, fresh }, wantConsumed, wantFresh) => {
    expect(consumed).toBe(wantConsumed)
    expect(fresh).toBe(wantFresh)
  })

  it('shows while listening only, with the three runs in order', async () => {
    view = await mountView('TranscriptStrip')
    view.state.transcript = { finalTail: 'a😀bc', finalLen: 4, partialTail: ' next', freshFrom: 2 }
    await settle()
    expect(q('.transcript')).toBeNull()
    view.state.session = 'recording'
    await settle()
    expect(q('.transcript__consumed').textContent).toBe('a😀')
    expect(q('.transcript__text').textContent).toBe('a😀bc next')
    expect(q('.transcript__partial').textContent).toBe(' next')
    expect(q('.dot').classList.contains('dot--rec')).toBe(true)
    view.state.transcript = { finalTail: '', finalLen: 0, partialTail: 'only partial', freshFrom: 0 }
    await settle()
    expect(q('.transcript__text').textContent).toBe('only partial')
  })
})

describe('settings helpers', () => {
  const opts = { minWidth: 230, maxHeight: 300 }
  const vp = { width: 980, height: 560 }
  it.each([
    ['room below', { top: 100, bottom: 130, right: 900, width: 200 }, { side: 'below', top: 135, bottom: null, maxHeight: 300, left: 670, width: 230 }],
    ['120 below, more above', { top: 400, bottom: 427, right: 900, width: 200 }, { side: 'below', top: 432, maxHeight: 120 }],
    ['under 120 below and less than above', { top: 450, bottom: 480, right: 900, width: 200 }, { side: 'above', top: null, bottom: 115, maxHeight: 300 }],
    ['a wide trigger', { top: 100, bottom: 130, right: 900, width: 400 }, { width: 400, left: 500 }],
    ['near the right edge', { top: 100, bottom: 130, right: 979, width: 100 }, { left: 742 }],
    ['a narrow viewport', { top: 100, bottom: 130, right: 200, width: 100 }, { left: 8 }],
  ])('placePopover: %s', (_, trigger, want) => {
    expect(placePopover(trigger, vp, opts)).toMatchObject(want)
  })

  const list = [
    { key: 'backend', name: 'Backend' },
    { key: 'data-ml', name: 'Data / ML' },
  ]
  it.each([
    ['names in any case become keys', ['BACKEND', 'data / ml'], ['backend', 'data-ml']],
    ['unknown ones and repeats are dropped', ['backend', 'Cobol', 'Backend'], ['backend']],
    ['keys already right change nothing', ['backend', 'data-ml'], null],
    ['an empty stored list changes nothing', [], null],
  ])('normaliseDirections: %s', (_, stored, want) => {
    expect(normaliseDirections(stored, list)).toEqual(want)
  })

  it('shows chosen keys by name, unknown ones as they are', () => {
    expect(directionsLabel(['data-ml', 'qa'], list)).toBe('Data / ML, qa')
    expect(normaliseDirections(['x'], [])).toBeNull()
  })
})

describe('settings panel', () => {
  const directions = [
    { key: 'backend', name: 'Backend' },
    { key: 'qa', name: 'QA' },
  ]
  // Mounted with the profile read, as the settings window's root component reads it.
  const load = async (answers = {}) => {
    const v = await mountView('SettingsView', { label: 'settings', answers: { list_directions: directions, get_profile: {}, ...answers } })
    await v.controller.reloadProfile()
    await settle()
    return v
  }
  const item = (group, value) => q(`${group} [data-value="${value}"]`)

  it.each([
    ['.settings__interview', 'English', 'set_interview_language', { context: 'en' }, { interviewLanguage: 'English' }],
    ['.settings__stealth-switch', 'false', 'set_stealth_mode', { enabled: false }, { stealthMode: false }],
  ])('the switch %s sends %s mapped', async (group, value, command, args, field) => {
    view = await load()
    mouse(item(group, value), 'click')
    await settle()
    expect(view.fake.named(command)).toEqual([args])
    expect(view.state).toMatchObject(field)
    // The chosen item again asks to clear the choice: nothing changes, nothing is sent.
    mouse(item(group, value), 'click')
    await settle()
    expect(view.fake.named(command)).toEqual([args])
    expect(view.state).toMatchObject(field)
    expect(item(group, value).getAttribute('data-state')).toBe('on')
  })

  it('switches theme and interface language at once; the drop-down sends the source', async () => {
    view = await load()
    mouse(item('.settings__theme', 'light'), 'click')
    mouse(item('.settings__locale', 'en'), 'click')
    await settle()
    expect(view.state.theme).toBe('light')
    expect(localStorage.getItem('ui-locale')).toBe('en')
    expect(q('.settings__title').textContent).toBe('Settings')
    const select = q('.settings__source')
    for (const [value, code] of [['Microphone', 'mic'], ['Both', 'both'], ['System audio', 'system']]) {
      select.value = value
      select.dispatchEvent(new Event('change'))
    }
    expect(view.fake.named('set_audio_source')).toEqual([{ source: 'mic' }, { source: 'both' }, { source: 'system' }])
  })

  it('asks for the directions again on opening only while the list is empty', async () => {
    let calls = 0
    view = await load({
      list_directions: () => {
        calls += 1
        if (calls === 1) throw '#not-signed-in'
        return directions
      },
    })
    expect(calls).toBe(1)
    view.fake.fire('kw:settings-open', null)
    await settle()
    expect(calls).toBe(2)
    view.fake.fire('kw:settings-open', null)
    await settle()
    expect(calls).toBe(2)
  })

  it('shows stored directions as names, normalised once the list arrives', async () => {
    view = await load()
    view.state.profile = { directions: ['QA', 'cobol', 'qa'], stack: '', preferredLanguage: '', answerStyle: '' }
    await settle()
    expect(view.state.profile.directions).toEqual(['qa'])
    expect(q('.ms__value').textContent).toBe('QA')
    mouse(q('.ms__trigger'), 'click')
    await settle()
    mouse(view.el.querySelectorAll('.ms__item')[0], 'click')
    await settle()
    expect(view.state.profile.directions).toEqual(['qa', 'backend'])
    expect(q('.ms__menu')).not.toBeNull()
    mouse(q('.settings__title'), 'click')
    await settle()
    expect(q('.ms__menu')).toBeNull()
  })

  it('shows the balance again once the pass ends, also one further away than a timer can wait', async () => {
    view = await load()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    view.s.setLocale('en')
    view.fake.fire('balance', 120)
    view.state.passExpiresMs = Date.now() + 2 ** 31 + 5000
    await settle()
    expect(q('.panel__value--group').textContent).toMatch(/^Unlimited until/)
    await vi.advanceTimersByTimeAsync(2 ** 31 - 1)
    expect(q('.panel__value--group').textContent).toMatch(/^Unlimited until/)
    await vi.advanceTimersByTimeAsync(5001)
    expect(q('.panel__value--group').textContent).toBe('2 m')
  })

  it('shows the account: the balance, or an active pass; an empty e-mail as a dash', async () => {
    view = await load()
    view.s.setLocale('en')
    view.fake.fire('balance', 3660)
    await settle()
    expect(q('.panel__value').textContent).toBe('—')
    expect(q('.panel__value--group').textContent).toBe('1 h 1 m')
    view.state.passExpiresMs = Date.now() + 86_400_000
    await settle()
    expect(q('.panel__value--group').textContent).toMatch(/^Unlimited until .+ МСК$/)
    expect(view.el.querySelectorAll('.settings__group')).toHaveLength(7)
    expect(view.el.querySelectorAll('.settings__hotkeys .panel__row')).toHaveLength(13)
  })

  // What the panel shows when the service could not be read, whatever the fault below it:
  // the native side rejects each of these commands (or the backend gives its fallback).
  const profileRead = { directions: ['qa'], stack: 'Go', codeLanguage: 'Rust', answerStyle: 'short' }
  it.each([
    ['the service fails', () => {
      throw 'GET /me/profile → 503 Service Unavailable'
    }],
    ['the reply is unreadable', () => {
      throw 'bad response: error decoding response body'
    }],
    ['nothing answers', () => {
      throw 'network: error sending request for url (http://127.0.0.1:9/me/profile): timed out'
    }],
  ])('a profile that could not be read is not shown and cannot be saved: %s', async (_, failing) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    let answer = failing
    view = await mountView('SettingsView', { label: 'settings', answers: { list_directions: directions, get_profile: () => answer() } })
    view.s.setLocale('en')
    const loading = view.controller.reloadProfileWithRetry()
    await settle()
    expect(q('.settings__profile-unread').textContent).toBe('Loading…')
    await vi.advanceTimersByTimeAsync(2000)
    await loading
    await settle()
    expect(q('.settings__profile-unread').textContent).toBe('Couldn’t load the profile.Try again')
    expect(q('.settings__save')).toBeNull()
    expect(q('.settings__stack')).toBeNull()
    expect(q('.ms')).toBeNull()

    answer = () => profileRead
    mouse(q('.settings__retry'), 'click')
    await vi.advanceTimersByTimeAsync(0)
    await settle()
    expect(q('.settings__stack').value).toBe('Go')
    mouse(q('.settings__save'), 'click')
    await settle()
    expect(view.fake.named('save_profile')).toEqual([{ profile: { directions: ['qa'], stack: 'Go', codeLanguage: 'Rust', answerStyle: 'short' } }])
  })

  it('a balance that could not be read is not shown as zero; one read before stays', async () => {
    let me = () => {
      throw 'GET /me → 500 Internal Server Error'
    }
    view = await load({ me: () => me() })
    view.s.setLocale('en')
    const balance = () => q('.panel__value--group').textContent
    expect(balance()).toBe('—')
    await view.controller.reloadAccount()
    await settle()
    expect(balance()).toBe('Couldn’t load')
    view.s.setLocale('ru')
    await settle()
    expect(balance()).toBe('Не удалось загрузить')
    me = () => 3660
    await view.controller.reloadAccount()
    await settle()
    expect(balance()).toBe('1 h 1 m')
    me = () => {
      throw 'network: connection refused'
    }
    await view.controller.reloadAccount()
    await settle()
    expect(balance()).toBe('1 h 1 m')
  })

  it('the directions menu says it could not load them, and loads them on opening again', async () => {
    let list = () => {
      throw 'GET /me/directions → 502 Bad Gateway'
    }
    view = await load({ list_directions: () => list() })
    view.s.setLocale('en')
    mouse(q('.ms__trigger'), 'click')
    await settle()
    expect(q('.ms__menu').textContent.trim()).toBe('Couldn’t load the directions.')
    expect(view.el.querySelectorAll('.ms__item')).toHaveLength(0)
    list = () => directions
    view.fake.fire('kw:settings-open', null)
    await settle()
    expect(q('.ms__note')).toBeNull()
    expect([...view.el.querySelectorAll('.ms__item')].map((i) => i.textContent.trim())).toEqual(['Backend', 'QA'])
  })
})

describe('sign-in form', () => {
  it('trims the e-mail only and shows the error with red frames', async () => {
    view = await mountView('LoginView', { answers: { login: { ok: false, error: '#auth-wrong' } } })
    view.s.setLocale('en')
    const [email, password] = view.el.querySelectorAll('input')
    email.value = ' \u00a0ann@example.com\u0085 '
    email.dispatchEvent(new Event('input'))
    password.value = ' pass word '
    password.dispatchEvent(new Event('input'))
    q('form').dispatchEvent(new Event('submit', { cancelable: true }))
    await settle()
    expect(view.fake.named('login')).toEqual([{ email: 'ann@example.com', password: ' pass word ' }])
    expect(q('.login__error').textContent).toBe('Wrong email or password. Try again or reset it.')
    expect([...view.el.querySelectorAll('input.invalid')]).toHaveLength(2)
  })

  // Only the service's word that the e-mail or password is wrong outlines the fields.
  it.each([
    [{ ok: false, error: '#auth-wrong' }, 'Wrong email or password. Try again or reset it.', 2],
    [{ ok: false, error: '#auth-throttled' }, 'Too many attempts — try again shortly.', 0],
    [() => Promise.reject('network: error sending request for url (x): connection refused'), 'Couldn’t reach the server. Try again.', 0],
  ])('a sign-in answered %o says %s and outlines %i fields', async (answer, error, outlined) => {
    view = await mountView('LoginView', { answers: { login: answer } })
    view.s.setLocale('en')
    q('form').dispatchEvent(new Event('submit', { cancelable: true }))
    await settle()
    expect(q('.login__error').textContent).toBe(error)
    expect(view.el.querySelectorAll('input.invalid')).toHaveLength(outlined)
  })

  it('shows that a sign-in runs, and a refusal of megabytes cut', async () => {
    let answer
    view = await mountView('LoginView', { answers: { login: () => new Promise((resolve) => (answer = resolve)) } })
    view.s.setLocale('en')
    q('form').dispatchEvent(new Event('submit', { cancelable: true }))
    await settle()
    expect(q('.btn-primary').disabled).toBe(true)
    expect(q('.btn-primary').getAttribute('aria-busy')).toBe('true')
    expect(q('.btn-primary .login__spinner')).not.toBeNull()
    answer({ ok: false, error: 'x'.repeat(10_000_000) })
    await settle()
    expect(q('.btn-primary').disabled).toBe(false)
    expect(q('.btn-primary .login__spinner')).toBeNull()
    expect(q('.login__error').textContent).toBe(`${'x'.repeat(300)}…`)
  })
})

// Every place that shows a failure from outside shows its control characters as marks.
describe('control characters in failures', () => {
  const failure = 'Denied\u0007 \u202Eby policy'
  // The toolbar's one fitted line names them in plain text; the others draw them as code does.
  it.each([
    ['LoginView', 'overlay', '.login__error', (s) => (s.loginError = failure), true],
    ['PillToolbar', 'overlay', '.pill__message', (s) => (s.statusMessage = failure), false],
    ['PermissionBanner', 'overlay', '.banner__hint', (s) => (s.relayError = failure), true],
    ['UpdateBanner', 'overlay', '.banner__hint', (s) => Object.assign(s, { updateReadyVersion: '1.6.0', updateError: failure }), true],
    ['AnswerCard', 'answer', '.answer__error', (s) => Object.assign(s.answer, { visible: true, markdown: 'text', error: failure }), true],
  ])('%s', async (path, label, selector, show, drawn) => {
    view = await mountView(path, { label, answers: { list_displays: displays } })
    show(view.state)
    await settle()
    const shown = q(selector)
    expect(shown.textContent.trim()).toBe('DeniedU+0007 U+202Eby policy')
    expect([...shown.querySelectorAll('.bidi-mark')].map((m) => m.textContent)).toEqual(drawn ? ['U+0007', 'U+202E'] : [])
    if (shown.hasAttribute('title')) expect(shown.getAttribute('title')).toBe('DeniedU+0007 U+202Eby policy')
  })
})

describe('banners', () => {
  const load = () => mountView('UpdateBanner')
  it('offers restart, defers it while listening, and offers it again after a failed install', async () => {
    view = await load()
    view.s.setLocale('en')
    view.state.updateReadyVersion = '1.6.0'
    await settle()
    expect(q('.banner__hint').textContent).toBe('Version 1.6.0 is downloaded and ready')
    expect(q('.banner__fix').textContent.trim()).toBe('Restart')
    view.state.updateRestartPending = true
    await settle()
    expect(q('.banner__hint').textContent).toBe('Will install after the session ends')
    expect(q('.banner__fix')).toBeNull()
    view.state.updateRestartPending = false
    view.state.updateError = 'signature mismatch'
    await settle()
    expect(q('.banner__title').textContent).toBe('Update failed')
    expect(q('.banner__hint').textContent).toBe('signature mismatch')
    expect(q('.banner__fix').textContent.trim()).toBe('Restart')
    mouse(q('.banner__close'), 'click')
    await settle()
    expect(q('.banner')).toBeNull()
    expect(view.state.updateDismissedVersion).toBe('1.6.0')
  })

  it.each([
    ['System audio', { mic: false, screenAudio: true }, '', null],
    ['Both', { mic: false, screenAudio: false }, '', 'Screen recording permission missing'],
    ['Microphone', { mic: false, screenAudio: false }, '', 'Microphone permission missing'],
    ['Both', { mic: true, screenAudio: true }, 'Transcription error', 'Live transcript unavailable'],
  ])('the permission banner for %s, %o, relay error %j', async (audioSource, permissions, relayError, titleText) => {
    view = await mountView('PermissionBanner')
    view.s.setLocale('en')
    Object.assign(view.state, { audioSource, permissions, relayError })
    await settle()
    expect(q('.banner__title')?.textContent ?? null).toBe(titleText)
    if (relayError) expect(q('.banner__fix')).toBeNull()
  })

  it('closing the relay error reveals a missing permission; closing that dismisses it for good', async () => {
    view = await mountView('PermissionBanner')
    view.s.setLocale('en')
    Object.assign(view.state, { audioSource: 'Both', permissions: { mic: false, screenAudio: true }, relayError: 'Transcription error' })
    await settle()
    expect(q('.banner__title').textContent).toBe('Live transcript unavailable')
    mouse(q('.banner__close'), 'click')
    await settle()
    expect(view.state.relayError).toBe('')
    expect(q('.banner__title').textContent).toBe('Microphone permission missing')
    expect(q('.banner__hint').textContent).toBe('Your voice can’t be heard until it’s granted.')
    mouse(q('.banner__close'), 'click')
    await settle()
    expect(q('.banner')).toBeNull()
    expect(view.state.permissionBannerDismissed).toBe(true)
    // A later relay error still shows; closed, the dismissed permission stays hidden.
    view.state.relayError = 'Transcription error'
    await settle()
    expect(q('.banner__title').textContent).toBe('Live transcript unavailable')
    mouse(q('.banner__close'), 'click')
    await settle()
    expect(q('.banner')).toBeNull()
  })

  it('the takeover banner continues here or only hides', async () => {
    view = await mountView('TakeoverBanner')
    view.state.takeoverPrompt = true
    await settle()
    mouse(q('.banner__close'), 'click')
    await settle()
    expect(q('.banner')).toBeNull()
    expect(view.fake.named('start_session')).toEqual([])
    view.state.takeoverPrompt = true
    await settle()
    mouse(q('.banner__fix'), 'click')
    await settle()
    expect(view.fake.named('start_session')).toEqual([{ takeover: true }])
  })
})
