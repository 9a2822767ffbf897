import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { fakeMonitor, installFakeShell } from './fake-shell-page.js'
import { launchBrowser, servePage } from './harness.js'

const answers = {
  restore_session: true,
  me: 3600,
  pending_update: null,
  check_permissions: { mic: true, screenRecording: true },
  get_profile: { directions: [], stack: 'Go', codeLanguage: 'Go', answerStyle: '' },
  list_displays: [{ index: 1, label: 'Main display (1920×1080)', isMain: true }],
  'window|outer_position': { x: 60, y: 60 },
  'window|outer_size': { width: 980, height: 56 },
  'window|scale_factor': 1,
  'window|current_monitor': fakeMonitor,
}

let server, browser
const pages = {}

const calls = (label, name) =>
  pages[label].evaluate((n) => window.__kwFake.calls.filter(([c]) => c === n).map(([, a]) => a), name)
const fire = (label, name, payload) =>
  pages[label].evaluate(([n, p]) => window.__kwFake.fire(n, p), [name, payload])
const until = (label, fn, arg) => pages[label].waitForFunction(fn, arg, { timeout: 5000 })
const theme = (label) => pages[label].evaluate(() => document.documentElement.dataset.theme)

before(async () => {
  server = await servePage()
  browser = await launchBrowser()
  // The hidden windows load first, as the shell creates them all at start.
  for (const label of ['answer', 'settings', 'overlay']) {
    const page = await browser.newPage(label)
    await page.addInitScript(installFakeShell, { label, answers })
    await page.goto(server.url)
    pages[label] = page
  }
  await pages.settings.locator('.settings').waitFor()
  await pages.overlay.locator('.pill').waitFor()
})

after(async () => {
  await browser?.close()
  await server?.close()
})

test('the overlay opens and closes the settings window', async () => {
  assert.equal((await calls('settings', 'get_profile')).length, 1)
  await pages.overlay.click('.pill__settings')
  // The overlay places the window; the settings page shows it, on the panel it loads again.
  await until('settings', () => window.__kwFake.calls.some(([n]) => n === 'window|show'))
  assert.deepEqual((await calls('overlay', 'window|set_size')).find((a) => a.label === 'settings'), {
    label: 'settings',
    width: 980,
    height: 560,
  })
  assert.deepEqual(await calls('settings', 'focus_for_input'), [{ label: 'settings' }])
  await until('settings', () => window.__kwFake.calls.filter(([n]) => n === 'get_profile').length === 2)
  assert.ok((await calls('settings', 'me')).length >= 2)

  await pages.settings.click('.settings__head .answer__nav-close')
  await until('settings', () => window.__kwFake.calls.some(([n]) => n === 'window|hide'))
  assert.equal(await pages.overlay.locator('.pill__icon--on').count(), 0)
  assert.deepEqual(await calls('settings', 'restore_float'), [{ label: 'settings' }])
})

test('the answer window follows the answer’s visibility', async () => {
  await pages.overlay.click('.pill__chat')
  await pages.answer.locator('.answer-card').waitFor()
  await until('answer', () => window.__kwFake.calls.some(([n]) => n === 'window|show'))
  await until('overlay', () => window.__kwFake.calls.some(([n, a]) => n === 'window|set_position' && a.label === 'answer'))

  await fire('overlay', 'answer-open', null)
  await fire('overlay', 'answer-heard', 'What is a token bucket?')
  await fire('overlay', 'answer-token', 'A bucket that ')
  await fire('overlay', 'answer-token', 'refills.')
  await until('answer', () => document.querySelector('.answer__body')?.textContent.includes('A bucket that refills.'))
  await fire('overlay', 'answer-done', '')

  await pages.overlay.click('.pill__chat')
  await until('answer', () => !document.querySelector('.answer-card'))
  await until('answer', () => window.__kwFake.calls.some(([n]) => n === 'window|hide'))
})

test('preferences travel: theme and language from the settings page, each page’s own choices kept', async () => {
  // The overlay's own choice: the task mode, by hotkey.
  await fire('overlay', 'hotkey', 'task-mode')
  await until('overlay', () => JSON.parse(localStorage.getItem('kw-settings') ?? '{}').solveMode === 'solve')

  await pages.settings.click('.settings__theme [data-value=light]')
  await until('overlay', () => document.documentElement.dataset.theme === 'light')
  assert.equal(await theme('answer'), 'light')
  assert.equal(await theme('settings'), 'light')

  await pages.settings.click('.settings__locale [data-value=en]')
  await until('overlay', () => document.querySelector('.pill__answer span')?.textContent === 'AI Answer')
  await until('answer', () => document.documentElement.lang === 'en')

  const stored = await pages.settings.evaluate(() => ({
    settings: JSON.parse(localStorage.getItem('kw-settings')),
    locale: localStorage.getItem('ui-locale'),
  }))
  assert.deepEqual(stored, {
    settings: { theme: 'light', audioSource: 'Both', interviewLanguage: 'Русский', stealthMode: true, solveMode: 'solve' },
    locale: 'en',
  })
  assert.deepEqual(browser.problems, [])
})
