// The views in Debian's Chromium under the shell's policy: screenshots for people to look at,
// hostile answers and diagrams, keys, and the preview walked as a person would.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { measureTexts } from './contrast.js'
import { fakeMonitor, installFakeShell } from './fake-shell-page.js'
import { launchBrowser, screenshotDir, servePage } from './harness.js'

let server, browser, beacon, dir
const beaconHits = []

before(async () => {
  server = await servePage()
  browser = await launchBrowser()
  dir = screenshotDir()
  // A loopback server standing where a hostile diagram would send what it learns.
  beacon = createServer((req, res) => {
    beaconHits.push(req.url)
    res.writeHead(204).end()
  })
  await new Promise((ok) => beacon.listen(0, '127.0.0.1', ok))
})

after(async () => {
  await browser?.close()
  await server?.close()
  await new Promise((ok) => beacon?.close(ok))
})

const shot = (page, name) => page.screenshot({ path: join(dir, `${name}.png`) })
const settings = (theme, locale) => async (page) =>
  page.addInitScript(
    ([t, l]) => {
      if (sessionStorage.getItem('kw-test-seeded')) return
      sessionStorage.setItem('kw-test-seeded', '1')
      localStorage.setItem('kw-settings', JSON.stringify({ theme: t }))
      localStorage.setItem('ui-locale', l)
    },
    [theme, locale],
  )

const baseAnswers = {
  restore_session: true,
  me: 7260,
  pending_update: '1.6.0',
  check_permissions: { mic: false, screenRecording: true },
  get_profile: { directions: ['backend', 'QA'], stack: 'Go, Postgres', codeLanguage: 'Go', answerStyle: 'short' },
  list_directions: [
    { key: 'backend', name: 'Backend' },
    { key: 'qa', name: 'QA' },
    { key: 'system-design', name: 'System design' },
  ],
  list_displays: [
    { index: 1, label: 'Main display (1920×1080)', isMain: true },
    { index: 2, label: 'Display (1280×1024)', isMain: false },
  ],
  'window|outer_position': { x: 470, y: 12 },
  'window|outer_size': { width: 980, height: 56 },
  'window|inner_size': { width: 980, height: 520 },
  'window|scale_factor': 1,
  'window|current_monitor': fakeMonitor,
}

async function shellPage(label, { answers = {}, seed } = {}) {
  const page = await browser.newPage(label)
  if (seed) await seed(page)
  await page.addInitScript(installFakeShell, { label, answers: { ...baseAnswers, ...answers } })
  await page.goto(server.url)
  return page
}

// Selects the answer's first bold words, "token bucket", and asks for them to be explained.
async function explainBoldWords(answer) {
  await answer.evaluate(() => {
    const word = document.querySelector('.answer__body strong').firstChild
    const range = document.createRange()
    range.setStart(word, 0)
    range.setEnd(word, 12)
    getSelection().removeAllRanges()
    getSelection().addRange(range)
  })
  await answer.click('.answer__showmore')
}

const fire = (page, name, payload) => page.evaluate(([n, p]) => window.__kwFake.fire(n, p), [name, payload])
const calls = (page, name) => page.evaluate((n) => window.__kwFake.calls.filter(([c]) => c === n).map(([, a]) => a), name)

const answerMarkdown = [
  'A **token bucket** per client is the usual choice; the `rate` and the `capacity` decide it.',
  '',
  '=== BRIEF ===',
  '- refill at a fixed rate',
  '  - bursts up to the capacity',
  '- reject when empty',
  '',
  '```python',
  'def allow(self):',
  "    # one token per request",
  "    if self.tokens >= 1: return 'ok'",
  '```',
  '',
  '```mermaid',
  'graph LR; writer-->bus',
  '```',
  '',
  'The trade-off is accuracy against latency.',
].join('\n')

// A diagram that tries everything an SVG can: script, handlers, a style for the whole page
// and an image from a loopback beacon. Shown as an image, none of it may work.
const hostileSvg = (beaconUrl) => `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="420" height="120" viewBox="0 0 420 120">
<style>body, .answer-card { display: none !important; background: red !important; }</style>
<script>window.__kwDiagramRan = true</script>
<image href="${beaconUrl}/image" xlink:href="${beaconUrl}/xlink" width="10" height="10" onerror="window.__kwDiagramRan = true"/>
<rect width="420" height="120" fill="#2a2a2a" onload="window.__kwDiagramRan = true"/>
<text x="20" y="60" fill="#e5e5e5" font-size="16">Схема: writer → bus</text>
</svg>`

for (const [theme, locale] of [
  ['dark', 'ru'],
  ['light', 'en'],
]) {
  test(`screenshots, ${theme} and ${locale}`, async () => {
    const seed = settings(theme, locale)
    const overlay = await shellPage('overlay', { seed })
    await overlay.locator('.pill').waitFor()
    await overlay.locator('.banner--update').waitFor()
    await fire(overlay, 'hotkey', 'toggle-listen')
    await fire(overlay, 'transcript', {
      finalTail: 'Tell me how you would design a rate limiter for a public API, and what you would do',
      finalLen: 84,
      partialTail: ' when a client bursts',
      freshFrom: 20,
    })
    await fire(overlay, 'relay-error', '#transcription-error')
    await fire(overlay, 'shot-added', { id: 1, index: 1, thumb: 'data:image/png;base64,' })
    await overlay.click('.pill__mode')
    await overlay.locator('.mo__menu').waitFor()
    await shot(overlay, `overlay-${theme}-${locale}`)
    await overlay.click('.pill__message')
    await overlay.click('.pill__display')
    await overlay.locator('.dp__menu').waitFor()
    await shot(overlay, `overlay-displays-${theme}-${locale}`)

    const answer = await shellPage('answer', { seed, answers: { render_diagram: hostileSvg(`http://127.0.0.1:${beacon.address().port}`) } })
    await fire(answer, 'kw:answer-visible', true)
    await fire(answer, 'answer-open', null)
    await fire(answer, 'answer-heard', 'How would you design a rate limiter for a public API?')
    await fire(answer, 'answer-token', answerMarkdown)
    await fire(answer, 'answer-done', '')
    await answer.locator('.diagram img').waitFor()
    await explainBoldWords(answer)
    await fire(answer, 'explain-token', '**Token bucket** — a counter refilled at a fixed rate.')
    await answer.locator('.explain__body p').waitFor()
    await answer.waitForFunction(() => document.querySelector('.diagram img')?.complete)
    await shot(answer, `answer-${theme}-${locale}`)

    const panel = await shellPage('settings', { seed })
    await panel.locator('.settings').waitFor()
    await panel.waitForFunction(() => document.querySelector('.ms__value')?.textContent === 'Backend, QA')
    await shot(panel, `settings-${theme}-${locale}`)
    await panel.click('.ms__trigger')
    await shot(panel, `settings-directions-${theme}-${locale}`)

    const login = await browser.newPage('preview')
    await seed(login)
    await login.goto(server.url)
    await login.locator('.login').waitFor()
    await shot(login, `sign-in-${theme}-${locale}`)
    for (const page of [overlay, answer, panel, login]) await page.close()
    assert.deepEqual(browser.problems, [])
  })
}

// A session started again and ended by the service for `reason`, which the status then tells.
function sessionEnd(reason, en, ru) {
  return [
    ['starting again', (p) => fire(p, 'hotkey', 'toggle-listen'), 'Starting session…', 'Открываю сессию…'],
    ['listening again', (p) => p.evaluate(() => window.__kwFake.release('start_session')), 'Listening…', 'Слушаю…'],
    [`session ended: ${reason}`, (p) => fire(p, 'session-ended', reason), en, ru],
  ]
}

// Every state of the status line, as the overlay reaches it, with its text in both languages.
const statusWalk = [
  ['signed in', null, 'Start a session', 'Начни сессию'],
  ['starting', (p) => fire(p, 'hotkey', 'toggle-listen'), 'Starting session…', 'Открываю сессию…'],
  ['listening', (p) => p.evaluate(() => window.__kwFake.release('start_session')), 'Listening…', 'Слушаю…'],
  ['nothing heard yet', (p) => fire(p, 'hotkey', 'answer'), 'Nothing heard yet — wait for the transcript.', 'Пока ничего не услышано — дождитесь транскрипта.'],
  ['answering', async (p) => {
    await fire(p, 'transcript', { finalTail: 'How would you design a rate limiter?', finalLen: 36, partialTail: '', freshFrom: 0 })
    await fire(p, 'hotkey', 'answer')
  }, 'Answering…', 'Отвечаю…'],
  ['question queued', (p) => fire(p, 'answer-queued', null), 'Question queued…', 'Вопрос в очереди…'],
  ['done', (p) => fire(p, 'answer-done', null), 'Done', 'Готово'],
  ['a screen queued', (p) => fire(p, 'shot-added', { id: 1, index: 1, thumb: 'data:image/png;base64,' }), 'Screens queued: 1', 'Экранов в очереди: 1'],
  ['the screen unchanged', (p) => fire(p, 'shot-unchanged', null), "The screen hasn't changed — scroll first", 'Экран не изменился — сначала прокрутите'],
  ['the queue full', async (p) => {
    for (const id of [2, 3, 4]) await fire(p, 'shot-added', { id, index: id, thumb: 'data:image/png;base64,' })
    await fire(p, 'hotkey', 'add-screen')
  }, 'One solve takes at most: 5', 'В одном разборе максимум экранов: 5'],
  ['solving', (p) => fire(p, 'hotkey', 'screenshot'), 'Solving…', 'Решаю…'],
  ['stopped', (p) => fire(p, 'hotkey', 'toggle-listen'), 'Stopped', 'Остановлено'],
  ['ready', (p) => fire(p, 'shot-unchanged', null), 'Ready', 'Готов'],
  ...sessionEnd('ended', 'The service ended the session', 'Сервис завершил сессию'),
  ...sessionEnd('balance', 'Session ended — check the balance', 'Сессия завершена — проверьте баланс'),
  ...sessionEnd('lost', 'Service not answering — session ended', 'Сервис не отвечает — сессия завершена'),
  ['ready again', (p) => fire(p, 'shot-unchanged', null), 'Ready', 'Готов'],
]

for (const locale of ['en', 'ru']) {
  test(`the status line reads whole at the default width, ${locale}`, async () => {
    const overlay = await shellPage('overlay', { seed: settings('dark', locale), answers: { start_session: { hold: 7200 }, pending_update: null } })
    await overlay.locator('.pill').waitFor()
    const shots = []
    for (const [state, act, en, ru] of statusWalk) {
      await act?.(overlay)
      const want = locale === 'en' ? en : ru
      // The status comes back to "Ready" once a flash has run out, which takes seconds.
      await overlay.waitForFunction((text) => document.querySelector('.pill__message').textContent === text, want, { timeout: 10_000 })
      const fit = await overlay.locator('.pill__message').evaluate((el) => ({ scroll: el.scrollWidth, client: el.clientWidth }))
      assert.ok(fit.scroll <= fit.client, `${state}: "${want}" needs ${fit.scroll} px and gets ${fit.client}`)
      // Nothing gives way while the status has room.
      if (locale === 'en' && state === 'done') assert.equal(await overlay.locator('.pill__hint').first().isVisible(), true)
      shots.push([state, (await overlay.locator('.pill').screenshot()).toString('base64')])
    }
    assert.equal((await overlay.viewportSize()).width, 980)
    // A narrower window makes the toolbar give way further.
    await overlay.setViewportSize({ width: 760, height: 700 })
    await overlay.waitForFunction(() => {
      const el = document.querySelector('.pill__message')
      return el.scrollWidth <= el.clientWidth
    }, null, { timeout: 5000 })
    // One sheet of the toolbar in every state, for people to look at.
    const sheet = await browser.newPage('sheet')
    await sheet.setContent(
      `<body style="margin:0;padding:8px;background:#777;font:12px sans-serif;color:#fff">${shots
        .map(([state, png]) => `<div style="margin:6px 0 2px">${state}</div><img src="data:image/png;base64,${png}">`)
        .join('')}</body>`,
    )
    await sheet.screenshot({ path: join(dir, `toolbar-status-${locale}.png`), fullPage: true })
    for (const page of [overlay, sheet]) await page.close()
    assert.deepEqual(browser.problems, [])
  })
}

for (const [locale, reason] of [
  ['en', 'Your sign-in is no longer valid. Sign in again.'],
  ['ru', 'Вход больше не действует. Войдите снова.'],
]) {
  test(`a sign-in the service refused mid-session brings the form back with its reason, ${locale}`, async () => {
    const overlay = await shellPage('overlay', { seed: settings('dark', locale), answers: { pending_update: null } })
    await overlay.locator('.pill').waitFor()
    await fire(overlay, 'hotkey', 'toggle-listen')
    await overlay.waitForFunction(() => document.querySelector('.pill__message')?.textContent === 'Слушаю…' || document.querySelector('.pill__message')?.textContent === 'Listening…')
    await fire(overlay, 'signed-out', null)
    await overlay.locator('.login__error').waitFor()
    assert.equal((await overlay.locator('.login__error').textContent()).trim(), reason)
    assert.equal(await overlay.locator('input.invalid').count(), 0)
    assert.equal((await calls(overlay, 'stop_session')).length, 1)
    await shot(overlay, `sign-in-refused-${locale}`)
    await overlay.close()
    assert.deepEqual(browser.problems, [])
  })
}

test('a hostile answer and a hostile diagram run nothing and leave the page as it was', async () => {
  beaconHits.length = 0
  const page = await shellPage('answer', { answers: { render_diagram: hostileSvg(`http://127.0.0.1:${beacon.address().port}`) } })
  await fire(page, 'kw:answer-visible', true)
  await fire(page, 'answer-open', null)
  const hostile = [
    '<script>window.__kwRan = true</script><img src=x onerror="window.__kwRan = true">',
    '[x](javascript:window.__kwRan=true) <a href="data:text/html,<script>parent.__kwRan=1</script>">y</a>',
    '```"><img src=x onerror="window.__kwRan = true">&amp;\n&#39;</code><script>window.__kwRan = true</script>\n```',
    '**a `b** c` **d',
    `${'9'.repeat(300)}. huge`,
    '# t" onmouseover="window.__kwRan = true" x="',
    '3" onclick="window.__kwRan = true. item\n- <span style="color:red" class=x>',
    '```mermaid\ngraph\n```',
  ].join('\n\n')
  await fire(page, 'answer-token', hostile)
  await fire(page, 'answer-done', '')
  const img = page.locator('.diagram img')
  await img.waitFor()
  await page.waitForFunction(() => document.querySelector('.diagram img').complete)
  await page.waitForTimeout(300)
  const facts = await page.evaluate(() => {
    const el = document.querySelector('.diagram img')
    return {
      ran: Boolean(window.__kwRan || window.__kwDiagramRan),
      natural: [el.naturalWidth, el.naturalHeight],
      cardShown: getComputedStyle(document.querySelector('.answer-card')).display,
      bodyShown: getComputedStyle(document.body).display,
      // Every element and every attribute of the rendered answer, as the page holds them.
      strays: [...document.querySelector('.answer__body').querySelectorAll('*')].flatMap((e) => {
        const tags = ['BR', 'CODE', 'DIV', 'IMG', 'LI', 'OL', 'P', 'PRE', 'SPAN', 'STRONG', 'UL']
        const allowed = (a) =>
          a.name === 'class' ||
          (a.name === 'start' && e.tagName === 'OL' && /^[0-9]+$/.test(a.value)) ||
          (a.name === 'dir' && a.value === 'auto' && (e.tagName === 'UL' || e.tagName === 'OL')) ||
          (a.name === 'src' && e.tagName === 'IMG' && a.value.startsWith('data:image/svg+xml;base64,'))
        return [
          ...(tags.includes(e.tagName) ? [] : [e.tagName]),
          ...[...e.attributes].filter((a) => !allowed(a)).map((a) => `${e.tagName}[${a.name}="${a.value}"]`),
        ]
      }),
    }
  })
  assert.deepEqual(facts.ran, false)
  assert.deepEqual(facts.natural, [420, 120])
  assert.equal(facts.cardShown, 'flex')
  assert.equal(facts.bodyShown, 'block')
  assert.deepEqual(facts.strays, [])
  assert.deepEqual(beaconHits, [])
  await page.close()
  assert.deepEqual(browser.problems, [])
})

async function answerPage(markdown, { answers = {}, seed, width } = {}) {
  const page = await shellPage('answer', { answers, seed })
  if (width) await page.setViewportSize({ width, height: 520 })
  await fire(page, 'kw:answer-visible', true)
  await fire(page, 'answer-open', null)
  await fire(page, 'answer-token', markdown)
  await fire(page, 'answer-done', '')
  await page.locator('.answer__body > *').first().waitFor()
  return page
}

test('a long word or address in a list item wraps inside the card', async () => {
  const word = 'x'.repeat(400)
  const url = `https://example.com/${'path/'.repeat(40)}?q=${'v'.repeat(60)}`
  const page = await answerPage(`Before.\n\n- ${word}\n- see ${url}\n  1. \`${word}\`\n\n# ${word}`)
  const facts = await page.evaluate(() => {
    const body = document.querySelector('.answer__body')
    const right = document.querySelector('.answer-card').getBoundingClientRect().right
    return {
      scroll: body.scrollWidth,
      client: body.clientWidth,
      past: [...body.querySelectorAll('li, p, code')].filter((el) => el.getBoundingClientRect().right > right).map((el) => el.tagName),
    }
  })
  assert.ok(facts.scroll <= facts.client, `the body is ${facts.scroll} px wide in ${facts.client} px`)
  assert.deepEqual(facts.past, [])
  await page.close()
  assert.deepEqual(browser.problems, [])
})

test('a diagram whose image does not decode shows "diagram unavailable"', async () => {
  const bomb = `<?xml version="1.0"?><!DOCTYPE svg [<!ENTITY a "aaaaaaaaaa">${[...'bcdefghij']
    .map((e, i) => `<!ENTITY ${e} "${`&${'abcdefghij'[i]};`.repeat(10)}">`)
    .join('')}]><svg xmlns="http://www.w3.org/2000/svg" width="100" height="40"><text y="20">&j;</text></svg>`
  for (const [kind, svg] of [
    ['malformed', '<svg xmlns="http://www.w3.org/2000/svg" width="100" height="40"><rect width="10"'],
    ['not SVG', 'diagram rendering failed: syntax error on line 1'],
    ['an entity bomb', bomb],
  ]) {
    const page = await answerPage('Before.\n\n```mermaid\ngraph LR; a-->b\n```\n\nAfter.', {
      answers: { render_diagram: svg },
      seed: settings('dark', 'ru'),
    })
    await page.waitForFunction(() => document.querySelector('.diagram--note')?.textContent === 'диаграмма недоступна', null, { timeout: 10_000 })
    assert.equal(await page.locator('.diagram img').count(), 0, kind)
    await page.close()
  }
  assert.deepEqual(browser.problems, [])
})

test('a very tall diagram stays within its box', async () => {
  const tall = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="100000" viewBox="0 0 10 100000"><rect width="10" height="100000" fill="#3e80f6"/></svg>'
  const page = await answerPage('Before.\n\n```mermaid\ngraph TD; a-->b\n```\n\nAfter.', { answers: { render_diagram: tall } })
  await page.waitForFunction(() => document.querySelector('.diagram img')?.complete)
  const facts = await page.evaluate(() => ({
    body: document.querySelector('.answer__body').scrollHeight,
    box: document.querySelector('.diagram').getBoundingClientRect().height,
    window: innerHeight,
  }))
  assert.ok(facts.box <= facts.window * 0.7 + 1, `the diagram's box is ${facts.box} px high in a ${facts.window} px window`)
  assert.ok(facts.body < facts.window * 2, `the body is ${facts.body} px high`)
  await page.close()
  assert.deepEqual(browser.problems, [])
})

for (const [locale, note] of [
  ['en', 'diagram unavailable'],
  ['ru', 'диаграмма недоступна'],
]) {
  test(`a diagram drawn at no size shows the note, ${locale}`, async () => {
    const empty = '<svg xmlns="http://www.w3.org/2000/svg" width="0" height="0"><rect width="10" height="10"/></svg>'
    const page = await answerPage('Before.\n\n```mermaid\ngraph TD; a-->b\n```\n\nAfter.', { answers: { render_diagram: empty }, seed: settings('dark', locale) })
    await page.waitForFunction((text) => document.querySelector('.diagram--note')?.textContent === text, note)
    assert.equal(await page.locator('.diagram img').count(), 0)
    await page.close()
    assert.deepEqual(browser.problems, [])
  })
}

// The answer window's narrowest width, its width under the toolbar, and the widest a 1920 px
// screen gives it.
for (const width of [360, 980, 1920]) {
  test(`a list nested 80 levels deep steps in at every level and keeps every item inside the card, ${width} px`, async () => {
    const levels = Array.from({ length: 80 }, (_, depth) => `${'  '.repeat(depth)}- level ${depth + 1} of the list`)
    const page = await answerPage(`${levels.join('\n')}\n\nAfter the list.`, { width })
    const facts = await page.evaluate(() => {
      const body = document.querySelector('.answer__body')
      const box = body.getBoundingClientRect()
      const items = [...body.querySelectorAll('li')]
      const outside = items.filter((li) => {
        const r = li.getBoundingClientRect()
        return r.left < box.left || r.right > box.right
      })
      // How far each level's text stands right of its parent's.
      const lefts = items.map((li) => li.getBoundingClientRect().left)
      return { scroll: body.scrollWidth, client: body.clientWidth, items: items.length, outside: outside.length, steps: lefts.slice(1).map((x, i) => x - lefts[i]) }
    })
    await shot(page, `answer-deep-list-${width}`)
    assert.equal(facts.items, 80)
    assert.ok(facts.scroll <= facts.client, `the body is ${facts.scroll} px wide in ${facts.client} px`)
    assert.equal(facts.outside, 0)
    // Each level stands apart from its parent: a whole pixel at least, wherever there is room
    // for one at every level.
    const least = width >= 980 ? 1 : 0.1
    const flat = facts.steps.map((step, i) => [i + 2, step]).filter(([, step]) => step < least)
    assert.deepEqual(flat, [], 'levels standing at their parent')
    await page.close()
    assert.deepEqual(browser.problems, [])
  })
}

// Where each word of an element stands: [word, left, top, bottom] in the order of the source,
// direction controls left out, typographic quotes words of their own.
const wordsOf = (page, selector) =>
  page.evaluate((sel) => {
    const found = []
    const walker = document.createTreeWalker(document.querySelector(sel), NodeFilter.SHOW_TEXT)
    for (let node; (node = walker.nextNode()); )
      for (const m of node.data.matchAll(/[“”]|[^\s“”\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]+/g)) {
        const range = document.createRange()
        range.setStart(node, m.index)
        range.setEnd(node, m.index + m[0].length)
        const r = range.getBoundingClientRect()
        found.push([m[0], Math.round(r.left), r.top, r.bottom])
      }
    return found
  }, selector)

// The words stand left to right on one line, in the order given.
function assertInOrder(words, expected, what) {
  const shown = expected.map((w) => words.find(([word]) => word === w) ?? assert.fail(`${what}: no "${w}" in ${JSON.stringify(words)}`))
  for (let i = 1; i < shown.length; i += 1) {
    const sameLine = shown[i][2] < shown[0][3] && shown[i][3] > shown[0][2]
    assert.ok(sameLine, `${what}: "${shown[i][0]}" is not on the line of "${shown[0][0]}"`)
    assert.ok(shown[i][1] > shown[i - 1][1], `${what}: "${shown[i][0]}" stands left of "${shown[i - 1][0]}": ${JSON.stringify(shown)}`)
  }
}

test('a direction control in an answer reorders nothing past its element, and in code nothing at all', async () => {
  const rlo = '\u202e'
  const markdown = [
    `Run **${rlo}rm -rf** tail words here`,
    '',
    `Inline \`a ${rlo}b c\` after words`,
    '',
    '```sh',
    `echo "${rlo}rm -rf" # tail words here`,
    '```',
  ].join('\n')
  const page = await shellPage('answer')
  await fire(page, 'kw:answer-visible', true)
  await fire(page, 'answer-open', null)
  await fire(page, 'answer-heard', `Why ${rlo}would you`)
  await fire(page, 'answer-token', markdown)
  await fire(page, 'answer-done', '')
  await page.locator('.codeblock').waitFor()
  await shot(page, 'answer-direction-controls')
  assertInOrder(await wordsOf(page, '.answer__group > p:nth-child(1)'), ['Run', 'tail', 'words', 'here'], 'after bold')
  assertInOrder(await wordsOf(page, '.answer__group > p:nth-child(2)'), ['Inline', 'a', 'U+202E', 'b', 'c', 'after', 'words'], 'inline code')
  assertInOrder(await wordsOf(page, '.codeblock pre'), ['echo', '"', 'U+202E', 'rm', '-rf"', '#', 'tail', 'words', 'here'], 'code block')
  const heard = await wordsOf(page, '.answer__heard-quote')
  for (const word of ['would', 'you']) assertInOrder(heard, ['“', 'Why', word, '”'], 'heard question')
  await page.close()
  assert.deepEqual(browser.problems, [])
})

for (const locale of ['en', 'ru']) {
  test(`the answer's key hints drop out whole as the window narrows, ${locale}`, async () => {
    const page = await answerPage('An answer.', { seed: settings('dark', locale) })
    const seen = []
    for (const width of [980, 780, 640, 520, 420, 360]) {
      await page.setViewportSize({ width, height: 520 })
      const hints = await page.evaluate(() => {
        const box = document.querySelector('.answer__nav-keys').getBoundingClientRect()
        return [...document.querySelectorAll('.answer__hint')].map((h) => {
          const r = h.getBoundingClientRect()
          const shown = r.top < box.bottom && r.bottom > box.top
          const inside = r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5
          return { shown, inside, cut: h.scrollWidth > h.clientWidth }
        })
      })
      const shown = hints.filter((h) => h.shown)
      for (const [i, h] of hints.entries()) {
        assert.ok(!h.shown || h.inside, `${width} px: hint ${i + 1} is cut at the edge`)
        assert.ok(!h.shown || !h.cut, `${width} px: hint ${i + 1} is cut short`)
      }
      // The last ones go first.
      assert.deepEqual(hints.map((h) => h.shown), hints.map((_, i) => i < shown.length), `${width} px`)
      seen.push(shown.length)
    }
    assert.equal(seen[0], 4)
    assert.ok(seen.at(-1) < 4)
    await page.close()
    assert.deepEqual(browser.problems, [])
  })
}

// Where each word and each mark of punctuation of an element stands, in the order of the
// source, the text of lists nested in it left out: [token, left, right, top, bottom].
const tokensOf = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel)
    const found = []
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT, {
      acceptNode: (node) => (node.parentElement.closest('ul, ol') === el.closest('ul, ol') ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT),
    })
    for (let node; (node = walker.nextNode()); )
      for (const m of node.data.matchAll(/[\p{L}\p{N}_]+|[^\s\p{L}\p{N}_]/gu)) {
        const range = document.createRange()
        range.setStart(node, m.index)
        range.setEnd(node, m.index + m[0].length)
        const r = range.getBoundingClientRect()
        found.push([m[0], r.left, r.right, r.top, r.bottom])
      }
    const box = el.getBoundingClientRect()
    const style = getComputedStyle(el)
    return { tokens: found, left: box.left + parseFloat(style.paddingLeft), right: box.right - parseFloat(style.paddingRight) }
  }, selector)

// Each line of an element read as shown: its tokens from left to right, and the side its
// first token (in the order of the source) stands at.
function linesShown({ tokens, left, right }) {
  const lines = []
  for (const token of tokens) {
    const line = lines.find(([first]) => token[3] < first[4] && token[4] > first[3])
    if (line) line.push(token)
    else lines.push([token])
  }
  return lines.map((line) => {
    const [, firstLeft, firstRight] = line[0]
    const side = Math.abs(firstRight - right) < 1.5 ? 'right' : Math.abs(firstLeft - left) < 1.5 ? 'left' : `${firstLeft}–${firstRight} in ${left}–${right}`
    return { side, order: [...line].sort((a, b) => a[1] - b[1]).map(([token]) => token) }
  })
}

const rtlAnswer = [
  'שלום עולם.',
  '',
  'استخدم الأمر git status لمعرفة حالة المستودع.',
  '',
  'استخدم الأمر `git status` لمعرفة حالة المستودع.',
  '',
  '**שלום עולם.** סוף',
  '',
  '## כותרת בעברית',
  '',
  '- פריט ראשון',
  '  - פריט פנימי',
  '- פריט שני עם `ls -la "קובץ"`',
  '',
  'English line first',
  'שורה שנייה בעברית',
  '',
  '```sh',
  'echo "שלום" # הערה',
  '```',
  '',
  ...Array.from({ length: 40 }, (_, i) => `שורה ${i + 1} בעברית`),
].join('\n')

// Each line as the Unicode bidirectional algorithm lays it out, its base direction taken from
// its first strong character: inline code an isolate of its own read left to right, bold an
// isolate of its own direction; the tokens from left to right.
const rtlLines = [
  ['.answer__group > :nth-child(1)', [{ side: 'right', order: ['.', 'עולם', 'שלום'] }]],
  ['.answer__group > :nth-child(2)', [{ side: 'right', order: ['.', 'المستودع', 'حالة', 'لمعرفة', 'git', 'status', 'الأمر', 'استخدم'] }]],
  ['.answer__group > :nth-child(3)', [{ side: 'right', order: ['.', 'المستودع', 'حالة', 'لمعرفة', 'git', 'status', 'الأمر', 'استخدم'] }]],
  ['.answer__group > :nth-child(4)', [{ side: 'right', order: ['סוף', '.', 'עולם', 'שלום'] }]],
  ['.answer-head', [{ side: 'right', order: ['בעברית', 'כותרת'] }]],
  ['.answer__group > ul > li:nth-child(1)', [{ side: 'right', order: ['ראשון', 'פריט'] }]],
  ['.answer__group > ul > li:nth-child(1) li', [{ side: 'right', order: ['פנימי', 'פריט'] }]],
  ['.answer__group > ul > li:nth-child(2)', [{ side: 'right', order: ['ls', '-', 'la', '"', 'קובץ', '"', 'עם', 'שני', 'פריט'] }]],
  ['.answer__group > :nth-child(7)', [
    { side: 'left', order: ['English', 'line', 'first'] },
    { side: 'right', order: ['בעברית', 'שנייה', 'שורה'] },
  ]],
  // A paragraph long enough to stand in runs of lines (blocks.js): each line of every run.
  ['.answer__group > :nth-child(9)', Array.from({ length: 40 }, (_, i) => ({ side: 'right', order: ['בעברית', `${i + 1}`, 'שורה'] }))],
]

test('right-to-left text reads from the right, code from the left, and an RTL list has its bullets on the right', async () => {
  const page = await answerPage(rtlAnswer, { seed: settings('dark', 'en') })
  await shot(page, 'answer-right-to-left')
  for (const [selector, lines] of rtlLines) assert.deepEqual(linesShown(await tokensOf(page, selector)), lines, selector)
  const code = linesShown(await tokensOf(page, '.codeblock pre'))
  assert.equal(code.length, 1)
  assert.equal(code[0].side, 'left')
  // The bullet of an item stands beside its first line, on the side of the list's direction:
  // taking the bullets away changes what is shown there, and nothing on the other side.
  const beside = await page.evaluate(() => {
    const li = document.querySelector('.answer__group > ul > li').getBoundingClientRect()
    const line = { y: li.top, height: 20 }
    return { right: { ...line, x: li.right, width: 20 }, left: { ...line, x: li.left - 20, width: 20 } }
  })
  const sides = async () => ({ right: await page.screenshot({ clip: beside.right }), left: await page.screenshot({ clip: beside.left }) })
  const withBullets = await sides()
  await page.addStyleTag({ content: '.answer__body li { list-style: none }' })
  const without = await sides()
  assert.ok(!withBullets.right.equals(without.right), 'no bullet right of the item')
  assert.ok(withBullets.left.equals(without.left), 'a bullet left of the item')
  // The inner list steps in from the right.
  const [outer, inner] = await page.evaluate(() => ['.answer__group > ul > li', '.answer__group > ul > li li'].map((sel) => document.querySelector(sel).getBoundingClientRect().right))
  assert.ok(inner < outer - 10, `the inner item ends at ${inner} px, its parent at ${outer} px`)
  // A passage explained: the badge reads left to right, the passage in it from the right.
  await page.evaluate(() => {
    const range = document.createRange()
    range.selectNodeContents(document.querySelector('.answer__group > p'))
    getSelection().removeAllRanges()
    getSelection().addRange(range)
  })
  await page.click('.answer__showmore')
  await page.locator('.explain__badge').waitFor()
  assert.deepEqual(linesShown(await tokensOf(page, '.explain__badge')), [{ side: 'left', order: ['More', '·', '.', 'עולם', 'שלום'] }])
  await page.close()
  assert.deepEqual(browser.problems, [])
})

// Taken apart from what was done for right-to-left text, a left-to-right answer shows the same.
test('an English answer is laid out as it is without the rules for right-to-left text', async () => {
  const markdown = `${answerMarkdown}\n\n## A heading\n\n1. first\n2. second with \`code\`\n   - nested **bold**\n\nA last paragraph,\nof two lines.`
  const page = await answerPage(markdown, { seed: settings('light', 'en') })
  await page.waitForFunction(() => document.querySelector('.diagram--note')?.textContent === 'diagram unavailable')
  // The body within its padding: the card's rounded corners clip it, and their edge is drawn
  // anew, a pixel or two apart, whenever the body's style changes at all.
  const clip = await page.evaluate(() => {
    const r = document.querySelector('.answer__body').getBoundingClientRect()
    return { x: r.x + 10, y: r.y + 10, width: r.width - 20, height: r.height - 20 }
  })
  const shown = await page.screenshot({ clip })
  await page.evaluate(() => {
    for (const el of document.querySelectorAll('.answer__body [dir]')) el.removeAttribute('dir')
    const style = document.createElement('style')
    style.textContent = '.answer__body * { unicode-bidi: isolate !important; direction: ltr !important }'
    document.head.append(style)
  })
  assert.ok(shown.equals(await page.screenshot({ clip })), 'the answer looks different')
  await page.close()
  assert.deepEqual(browser.problems, [])
})

// A long block that arrives line by line stands in runs of lines or items: it looks as the
// same block in one piece, and a long line of code in a later run still scrolls into view.
test('a long code block, list and paragraph streamed in runs look as each in one piece', async () => {
  const code = Array.from({ length: 80 }, (_, i) => (i === 50 ? `wide = "${'w'.repeat(300)}"` : `    value_${i} = compute(${i})  # step ${i}`))
  const list = Array.from({ length: 120 }, (_, i) => `${i % 3 ? '  -' : '-'} item ${i} with **bold** and \`code\``)
  const paragraph = Array.from({ length: 80 }, (_, i) => `Line ${i} of one long paragraph, with **bold** and \`code\` in it.`)
  for (const [what, markdown] of [
    ['code', `\`\`\`python\n${code.join('\n')}\n\`\`\``],
    ['list', list.join('\n')],
    ['paragraph', paragraph.join('\n')],
  ]) {
    const page = await shellPage('answer')
    await page.setViewportSize({ width: 980, height: 2400 })
    await fire(page, 'kw:answer-visible', true)
    await fire(page, 'answer-open', null)
    for (const token of markdown.match(/[^]{1,90}/g)) {
      await fire(page, 'answer-token', token)
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => done())))
    }
    await fire(page, 'answer-done', '')
    await page.waitForFunction(() => !document.querySelector('.caret'))
    const measure = () =>
      page.evaluate(() => {
        const pre = document.querySelector('.answer__body pre')
        return { runs: document.querySelectorAll('.answer__run').length, scroll: pre?.scrollWidth ?? 0, client: pre?.clientWidth ?? 0 }
      })
    const inRuns = await measure()
    const inRunsShot = await page.locator('.answer__body').screenshot()
    await page.evaluate(() => {
      for (const run of document.querySelectorAll('.answer__run')) run.replaceWith(...run.childNodes)
    })
    const whole = await measure()
    assert.ok(inRuns.runs >= 1, `${what}: no runs`)
    assert.ok(inRunsShot.equals(await page.locator('.answer__body').screenshot()), `${what}: the runs look different`)
    assert.equal(inRuns.scroll, whole.scroll, `${what}: the code block scrolls ${inRuns.scroll} px in runs, ${whole.scroll} px in one piece`)
    if (what === 'code') assert.ok(inRuns.scroll > inRuns.client + 1000, `the code block scrolls ${inRuns.scroll} px`)
    await page.close()
  }
  assert.deepEqual(browser.problems, [])
})

test('the streaming caret ends the last line of text, and stands under a list', async () => {
  const page = await shellPage('answer')
  await fire(page, 'kw:answer-visible', true)
  await fire(page, 'answer-open', null)
  const caretAt = () =>
    page.evaluate(() => {
      const caret = document.querySelector('.answer__body .caret').getBoundingClientRect()
      const blocks = document.querySelectorAll('.answer__body .answer__group > :not(.caret)')
      const last = blocks[blocks.length - 1]
      const walker = document.createTreeWalker(last, NodeFilter.SHOW_TEXT)
      let text = null
      for (let node; (node = walker.nextNode()); ) text = node
      const range = document.createRange()
      range.setStart(text, text.length - 1)
      range.setEnd(text, text.length)
      const end = range.getBoundingClientRect()
      const block = last.getBoundingClientRect()
      return { caret: [caret.left, caret.top, caret.bottom], end: [end.right, end.top, end.bottom], block: [block.left, block.bottom] }
    })
  const lines = `${'A paragraph long enough to wrap over several lines of the card. '.repeat(6)}Its end`
  for (const [token, ends] of [
    [lines, 'line'],
    ['\n\n# A heading', 'line'],
    ['\n\n- an item\n- the last item', 'list'],
  ]) {
    await fire(page, 'answer-token', token)
    await page.waitForFunction((t) => document.querySelector('.answer__body').textContent.endsWith(t.trim().slice(-5)) && document.querySelector('.caret'), token)
    const { caret, end, block } = await caretAt()
    if (ends === 'line') {
      // Right after the last character, on its line.
      assert.ok(caret[0] >= end[0] && caret[0] - end[0] < 4, `${ends}: the caret stands at ${caret[0]}, the text ends at ${end[0]}`)
      assert.ok(caret[1] >= end[1] - 1 && caret[2] <= end[2] + 1, `${ends}: the caret spans ${caret[1]}–${caret[2]}, the line ${end[1]}–${end[2]}`)
    } else {
      assert.ok(caret[1] >= block[1] && caret[0] - block[0] < 4, `${ends}: the caret stands at ${caret[0]}, ${caret[1]}, the list ends at ${block[0]}, ${block[1]}`)
    }
  }
  await page.close()
  assert.deepEqual(browser.problems, [])
})

test('a selection survives further tokens', async () => {
  const page = await shellPage('answer')
  await fire(page, 'kw:answer-visible', true)
  await fire(page, 'answer-open', null)
  await fire(page, 'answer-token', 'The first paragraph to select from.\n\n')
  await page.locator('.answer__body p').waitFor()
  await page.evaluate(() => {
    const p = document.querySelector('.answer__body p')
    const range = document.createRange()
    range.setStart(p.firstChild, 4)
    range.setEnd(p.firstChild, 9)
    getSelection().removeAllRanges()
    getSelection().addRange(range)
  })
  await page.locator('.answer__showmore').waitFor()
  for (const token of ['More ', 'text ', 'arrives ', 'here.']) {
    await fire(page, 'answer-token', token)
    await page.waitForTimeout(40)
  }
  await page.waitForFunction(() => document.querySelector('.answer__body').textContent.includes('here.'))
  assert.equal(await page.evaluate(() => getSelection().toString()), 'first')
  assert.equal(await page.locator('.answer__showmore').count(), 1)
  await page.close()
})

test('keys: Enter signs in, arrows wrap in each switch, Esc by role', async () => {
  const overlay = await shellPage('overlay', { answers: { restore_session: false, login: { ok: true, error: null } } })
  await overlay.locator('.login').waitFor()
  // An e-mail field that holds no address is held back by the web view: nothing is sent.
  await overlay.fill('input[type=email]', 'ann')
  await overlay.fill('input[type=password]', ' pw ')
  await overlay.press('input[type=password]', 'Enter')
  await overlay.waitForTimeout(300)
  assert.deepEqual(await calls(overlay, 'login'), [])
  await overlay.fill('input[type=email]', ' ann@example.com ')
  await overlay.press('input[type=email]', 'Enter')
  await overlay.locator('.pill').waitFor()
  assert.deepEqual(await calls(overlay, 'login'), [{ email: 'ann@example.com', password: ' pw ' }])
  await overlay.keyboard.press('Control+Comma')
  await overlay.locator('.pill__icon--on').waitFor()
  await overlay.keyboard.press('Escape')
  await overlay.waitForFunction(() => !document.querySelector('.pill__icon--on'))

  const panel = await shellPage('settings')
  await panel.locator('.settings').waitFor()
  for (const group of ['.settings__locale', '.settings__interview', '.settings__stealth-switch', '.settings__theme']) {
    const items = panel.locator(`${group} .segmented__item`)
    const n = await items.count()
    await items.first().focus()
    for (let i = 0; i < n; i += 1) await panel.keyboard.press('ArrowRight')
    assert.equal(await panel.evaluate(() => document.activeElement.textContent.trim()), (await items.first().textContent()).trim(), group)
    await panel.keyboard.press('ArrowLeft')
    assert.equal(await panel.evaluate(() => document.activeElement.textContent.trim()), (await items.last().textContent()).trim(), group)
  }
  await panel.evaluate(() => window.__KW__.event.listen('kw:settings-close', () => (window.__kwClosed = true)))
  await panel.keyboard.press('Escape')
  await panel.waitForFunction(() => window.__kwClosed === true)

  const answer = await shellPage('answer')
  await fire(answer, 'kw:answer-visible', true)
  await fire(answer, 'answer-open', null)
  await fire(answer, 'answer-token', 'streaming…')
  await answer.keyboard.press('Escape')
  assert.equal((await calls(answer, 'cancel_answer')).length, 1)
  await answer.keyboard.press('Escape')
  await answer.waitForFunction(() => !document.querySelector('.answer-card'))
  for (const page of [overlay, panel, answer]) await page.close()
  assert.deepEqual(browser.problems, [])
})

test('the preview as a person uses it', async () => {
  const page = await browser.newPage('preview')
  await page.addInitScript(() => localStorage.setItem('ui-locale', 'en'))
  await page.goto(server.url)
  await page.locator('.login').waitFor()
  // Empty fields are submitted and refused: red frames.
  await page.press('input[type=password]', 'Enter')
  await page.locator('.login__error').waitFor()
  assert.equal(await page.locator('input.invalid').count(), 2)
  // A text that is no address is held back by the browser itself.
  await page.fill('input[type=email]', 'not an address')
  await page.fill('input[type=password]', 'secret')
  await page.evaluate(() => document.querySelector('.login__error').remove())
  await page.press('input[type=email]', 'Enter')
  await page.waitForTimeout(600)
  assert.equal(await page.locator('.login').count(), 1)
  assert.equal(await page.locator('.login__error').count(), 0)
  await page.fill('input[type=email]', '  ann@example.com  ')
  await page.press('input[type=password]', 'Enter')
  await page.locator('.pill').waitFor()
  assert.equal(await page.locator('.pill').evaluate((el) => el.getBoundingClientRect().height), 44)

  await page.keyboard.press('Control+l')
  await page.waitForFunction(() => document.querySelector('.transcript__text')?.textContent.includes('rate limiter'))
  const lines = await page.locator('.transcript__text').evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight))
  assert.ok(lines <= 2.01, `transcript shows ${lines} lines`)

  await page.keyboard.press('Control+Enter')
  await page.locator('.answer-card').waitFor()
  await page.waitForFunction(() => document.querySelector('.answer__body .diagram img'), null, { timeout: 20_000 })
  await page.waitForFunction(() => !document.querySelector('.answer__body .caret'), null, { timeout: 20_000 })
  await page.keyboard.press('Control+Shift+KeyA')
  await page.waitForFunction(() => document.querySelector('.pill__add-count')?.textContent === '1')
  await page.locator('.pill__add').dispatchEvent('mousedown')
  await page.waitForTimeout(450)
  await page.locator('.pill__add').dispatchEvent('mouseup')
  await page.locator('.st__menu').waitFor()
  await page.click('.pill__message')
  await page.keyboard.press('Control+Shift+KeyM')
  assert.match(await page.textContent('.pill__mode'), /Solve/)
  await page.click('.pill__mode')
  await page.click('.mo__item >> nth=2')
  assert.match(await page.textContent('.pill__mode'), /Review/)
  await page.keyboard.press('Control+Shift+Digit1')
  await page.locator('.answer__screenshot').waitFor()
  await page.waitForFunction(() => document.querySelector('.answer__body')?.textContent.includes('token bucket'), null, { timeout: 20_000 })
  await page.keyboard.press('Control+Shift+ArrowLeft')
  await page.waitForFunction(() => document.querySelector('.answer__nav-num')?.textContent === '1/2')

  // A status far too long for the toolbar is cut, and the toolbar keeps its height.
  await page.evaluate(() => {
    document.querySelector('.pill__message').textContent = 'A very long status '.repeat(40)
  })
  assert.equal(await page.locator('.pill').evaluate((el) => el.getBoundingClientRect().height), 44)
  await page.keyboard.press('Control+Comma')
  await page.locator('.settings').waitFor()
  // The preview's profile is an empty one, open to editing.
  await page.locator('.settings__stack').waitFor()
  await page.keyboard.press('Escape')
  await page.waitForFunction(() => !document.querySelector('.settings'))
  await page.keyboard.press('Control+Period')
  assert.equal(await page.textContent('.pill__message'), 'Stopped')
  await page.close()
  assert.deepEqual(browser.problems, [])
})

// Every text of the three views in every state a person meets, both themes, measured over
// both desktops: at least 4.5:1. What is left out says why.
const notRead = [[':disabled', 'a disabled control']]

// The overlay: the sign-in form refused; the toolbar asking to take over a session; the
// toolbar listening with the other banners, the transcript and each menu open in turn.
async function overlayTexts(seed) {
  const login = await shellPage('overlay', { seed, answers: { restore_session: false, login: { ok: false, error: '#auth-wrong' } } })
  await login.locator('.login').waitFor()
  await login.fill('input[type=email]', 'ann@example.com')
  await login.press('input[type=email]', 'Enter')
  await login.locator('.login__error').waitFor()
  const texts = [await login.evaluate(measureTexts, notRead)]
  await login.close()

  const elsewhere = await shellPage('overlay', { seed, answers: { start_session: { reject: '#active-elsewhere' } } })
  await elsewhere.locator('.pill').waitFor()
  await fire(elsewhere, 'hotkey', 'toggle-listen')
  await elsewhere.locator('.banner--takeover').waitFor()
  texts.push(await elsewhere.evaluate(measureTexts, notRead))
  await elsewhere.close()

  const overlay = await shellPage('overlay', { seed })
  await overlay.locator('.banner--update').waitFor()
  await fire(overlay, 'hotkey', 'toggle-listen')
  await fire(overlay, 'relay-error', '#transcription-error')
  await fire(overlay, 'sign-in-not-kept', null)
  await fire(overlay, 'transcript', { finalTail: 'Tell me how you would design a rate limiter', finalLen: 43, partialTail: ' for an API', freshFrom: 20 })
  for (const id of [1, 2]) await fire(overlay, 'shot-added', { id, index: id, thumb: 'data:image/png;base64,' })
  await overlay.locator('.banner--keyring').waitFor()
  // The captions beside the labels, whether or not the status line leaves them room.
  await overlay.evaluate(() => document.querySelector('.pill').classList.remove('pill--no-hints'))
  texts.push(await overlay.evaluate(measureTexts, notRead))
  for (const [open, menu] of [
    [() => overlay.click('.pill__mode'), '.mo__menu'],
    [() => overlay.click('.pill__display'), '.dp__menu'],
    [async () => {
      await overlay.locator('.pill__add').dispatchEvent('mousedown')
      await overlay.locator('.st__menu').waitFor()
      await overlay.locator('.pill__add').dispatchEvent('mouseup')
    }, '.st__menu'],
  ]) {
    await open()
    await overlay.locator(menu).waitFor()
    texts.push(await overlay.evaluate(measureTexts, notRead))
    await overlay.click('.pill__message')
    await overlay.locator(menu).waitFor({ state: 'detached' })
  }
  await overlay.close()
  return texts
}

// The answer card: two answers, the older one shown with its question, code, a control
// character, a diagram on its way, an explanation and a failed one; then a live solve of
// queued screens, and its failure; then the empty card.
async function answerTexts(seed) {
  const answer = await shellPage('answer', { seed, answers: { render_diagram: { hold: '<svg xmlns="http://www.w3.org/2000/svg"/>' } } })
  await fire(answer, 'kw:answer-visible', true)
  for (const [heard, markdown] of [
    ['How would you design a rate limiter?', `${answerMarkdown}\n\nA direction control in code, \`a \u202e b\`, shows by its name.`],
    ['And a second question?', 'A second answer.'],
  ]) {
    await fire(answer, 'answer-open', null)
    await fire(answer, 'answer-heard', heard)
    await fire(answer, 'answer-token', markdown)
    await fire(answer, 'answer-done', '')
  }
  await fire(answer, 'answer-nav', 'prev')
  await answer.waitForFunction(() => document.querySelector('.answer__nav-num')?.textContent === '1/2')
  await answer.locator('.diagram--note').waitFor()
  await explainBoldWords(answer)
  await fire(answer, 'explain-token', '**Token bucket** — a counter refilled at a fixed rate.')
  await answer.locator('.explain__body p').waitFor()
  // The selection's button stays for a second explanation, which fails.
  await explainBoldWords(answer)
  await fire(answer, 'explain-error', 'network: connection refused')
  await answer.locator('.explain .answer__error').waitFor()
  await explainBoldWords(answer)
  const texts = [await answer.evaluate(measureTexts, notRead)]

  await fire(answer, 'answer-nav', 'next')
  await fire(answer, 'shot-added', { id: 1, index: 1, thumb: 'data:image/png;base64,' })
  await fire(answer, 'answer-open', null)
  await fire(answer, 'answer-screenshot', ''.padEnd(8, 'A'))
  await answer.locator('.answer__screenshot-note').waitFor()
  texts.push(await answer.evaluate(measureTexts, notRead))
  await fire(answer, 'answer-error', 'network: connection refused')
  await answer.locator('.answer__error').waitFor()
  texts.push(await answer.evaluate(measureTexts, notRead))

  const empty = await shellPage('answer', { seed })
  await fire(empty, 'kw:answer-visible', true)
  await empty.locator('.answer__empty').waitFor()
  texts.push(await empty.evaluate(measureTexts, notRead))
  for (const page of [answer, empty]) await page.close()
  return texts
}

// The settings panel: saved, with the directions menu open and a tip shown; a failed save
// with directions that could not be read; then a profile and balance that could not be read.
async function settingsTexts(seed) {
  const panel = await shellPage('settings', { seed })
  await panel.waitForFunction(() => document.querySelector('.ms__value')?.textContent === 'Backend, QA')
  await panel.click('.settings__save')
  await panel.locator('.save-msg--ok').waitFor()
  await panel.click('.ms__trigger')
  await panel.locator('.ms__menu').waitFor()
  await panel.hover('.settings__profile .help')
  const texts = [await panel.evaluate(measureTexts, notRead)]
  await panel.close()

  const failing = await shellPage('settings', {
    seed,
    answers: { save_profile: { reject: 'network: connection refused' }, list_directions: { reject: '#not-signed-in' } },
  })
  await failing.locator('.settings__save').waitFor()
  await failing.click('.settings__save')
  await failing.locator('.save-msg--error').waitFor()
  await failing.click('.ms__trigger')
  await failing.locator('.ms__note').waitFor()
  texts.push(await failing.evaluate(measureTexts, notRead))
  await failing.close()

  const unread = await shellPage('settings', {
    seed,
    answers: { get_profile: { reject: '#not-signed-in' }, me: { reject: '#not-signed-in' } },
  })
  await unread.locator('.settings__retry').waitFor({ timeout: 10_000 })
  texts.push(await unread.evaluate(measureTexts, notRead))
  await unread.close()
  return texts
}

for (const theme of ['dark', 'light']) {
  test(`every text reads at 4.5:1 or more over either desktop, ${theme}`, async () => {
    const seed = settings(theme, 'en')
    const rounds = [...(await overlayTexts(seed)), ...(await answerTexts(seed)), ...(await settingsTexts(seed))]
    const measured = rounds.flat()
    // The walk reached what it means to measure.
    for (const what of ['login__error', 'login__sub', 'transcript__consumed', 'transcript__partial', 'pill__hint', 'banner__hint', 'mo__hint', 'mo__foot', 'dp__tag', 'st__head', 'st__clear', 'answer__hint', 'answer__heard', 'tok-com', 'diagram--note', 'explain__hint', 'explain__badge', 'answer__showmore', 'answer__screenshot-note', 'answer__shots-arrow', 'answer__streaming', 'bidi-mark', 'answer__error', 'answer__empty', 'field-label', 'settings__hint', 'help__tip', 'ms__item', 'save-msg--ok', 'save-msg--error', 'ms__note', 'kbd--cap'])
      assert.ok(measured.some((m) => m.what.includes(what)), `nothing measured for ${what}`)
    const low = [...new Set(measured.filter((m) => m.ratio < 4.5).map((m) => `${m.what} ${m.ratio}`))]
    assert.deepEqual(low, [], `below 4.5:1:\n${low.join('\n')}`)
    assert.deepEqual(browser.problems, [])
  })
}


// What a person sees when the service fails them: in their language, the fields of the form
// left alone, what came of a cut answer kept under its notice, a service's control characters
// marked.
for (const [locale, unavailable, cut] of [
  ['en', 'The service is unavailable right now. Try again shortly.', 'The answer was cut off — ask again.'],
  ['ru', 'Сервис сейчас недоступен. Попробуйте чуть позже.', 'Ответ оборвался — спросите ещё раз.'],
]) {
  test(`a service failure at sign-in and a cut answer, ${locale}`, async () => {
    const seed = settings('dark', locale)
    const login = await shellPage('overlay', { seed, answers: { restore_session: { reject: 'POST /auth/refresh → 503 Service Unavailable' } } })
    await login.locator('.login__error').waitFor()
    assert.equal((await login.locator('.login__error').textContent()).trim(), unavailable)
    assert.equal(await login.locator('input.invalid').count(), 0)
    await shot(login, `sign-in-service-unavailable-${locale}`)

    const overlay = await shellPage('overlay', { seed, answers: { pending_update: null } })
    await overlay.locator('.pill').waitFor()
    await fire(overlay, 'hotkey', 'toggle-listen')
    await fire(overlay, 'transcript', { finalTail: 'How would you design a rate limiter?', finalLen: 36, partialTail: '', freshFrom: 0 })
    await fire(overlay, 'hotkey', 'answer')
    await fire(overlay, 'answer-token', 'A **token bucket**')
    await fire(overlay, 'answer-error', '#answer-cut')
    await overlay.waitForFunction((text) => document.querySelector('.pill__message').textContent === text, cut)
    await shot(overlay, `overlay-answer-cut-${locale}`)

    const answer = await shellPage('answer', { seed })
    await fire(answer, 'kw:answer-visible', true)
    await fire(answer, 'answer-open', null)
    await fire(answer, 'answer-heard', 'How would you design a rate limiter for a public API?')
    await fire(answer, 'answer-token', 'A **token bucket** per client is the usual choice; the `rate` and the')
    await fire(answer, 'answer-error', '#answer-cut')
    await answer.locator('.answer__error').waitFor()
    assert.equal((await answer.locator('.answer__error').textContent()).trim(), cut)
    assert.match(await answer.locator('.answer__body').textContent(), /token bucket per client/)
    await explainBoldWords(answer)
    await fire(answer, 'explain-token', 'A counter refilled')
    await fire(answer, 'explain-error', 'Denied\u0007 by \u202Epolicy 42')
    await answer.locator('.explain .answer__error .bidi-mark').first().waitFor()
    assert.equal(await answer.locator('.explain .answer__error').textContent(), 'DeniedU+0007 by U+202Epolicy 42')
    await shot(answer, `answer-cut-${locale}`)
    for (const page of [login, overlay, answer]) await page.close()
    assert.deepEqual(browser.problems, [])
  })
}
