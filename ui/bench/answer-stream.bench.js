// What an answer streamed through the answer card costs the page, at 20 KB and at ten times
// that, in Debian's Chromium: the built page over the fake shell, as the browser tests load
// it. Four shapes of answer: one of many blocks, and one that is a single long block (a code
// block, a list, a paragraph) that grows for the whole stream. The answer arrives as answer-token events of 500 bytes, two display frames each (the
// card renders in the first), and Chromium's own trace of the page's main thread gives two
// figures over the whole stream: its script (the event, Vue, the renderer, the patch of the
// body, the parsing of the new blocks) and everything it did (script, style, layout, paint).
// Work that grows in step with the text makes the 200 KB stream cost about ten times the
// 20 KB one; rendering the whole answer (or the whole growing block) every frame makes it
// closer to a hundred times. The page time also holds Chromium's own style, layout and paint
// of the body, which grow with the number of blocks and lines in it unless each frame touches
// only what changed.
//
// The trace is taken without Chromium's devtools.timeline category: with it, every layout
// counts all the layout objects of the page for its trace event, a walk that costs in step
// with the page's size and would be measured as the page's own.
//
// The reference does the same work the common way: markdown-it renders the whole text every
// frame into an element of a page. Rounds interleave ours and the reference at both sizes,
// so that what else runs on the shared machine falls on all of them alike.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { chromium } from 'playwright-core'
import { afterAll, bench, describe } from 'vitest'
import { installFakeShell } from '../tests/browser/fake-shell-page.js'
import { chromiumOptions, servePage } from '../tests/browser/harness.js'
import { answerShapes as shapes, printComparisons, shapeText } from './summary.js'

const KB = 1024
const tokenBytes = 500
const sizes = { '20 KB': 20 * KB, '200 KB': 200 * KB }
// About four minutes a round, most of it the reference's 200 KB.
const rounds = Number(process.env.KW_BENCH_ROUNDS ?? 3)

const tokensOf = (shape, size) => shapeText(shape, size).match(new RegExp(`[^]{1,${tokenBytes}}`, 'g'))
const markdownItScript = readFileSync(createRequire(import.meta.url).resolve('markdown-it/dist/markdown-it.min.js'), 'utf8')

// Each token, then two display frames, all inside the page.
const streamInPage = async ([all, reference]) => {
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()))
  const md = reference ? window.markdownit() : null
  const el = document.getElementById('answer')
  let text = ''
  for (const token of all) {
    if (reference) {
      text += token
      el.innerHTML = md.render(text)
    } else {
      window.__kwFake.fire('answer-token', token)
    }
    await frame()
    await frame()
  }
  if (!reference) window.__kwFake.fire('answer-done', '')
  await frame()
  await frame()
}

// Script: every call into the page's script (frame callbacks, events, timers) and every run of
// its promise jobs. Page time: every task of the page's main thread.
const categories = ['toplevel', 'v8', 'v8.execute']
const scriptEvents = new Set(['v8.callFunction', 'v8.run', 'RunMicrotasks'])
const taskEvent = 'ThreadControllerImpl::RunTask'

// The time covered by the events, nested or overlapping ones counted once, in ms.
function covered(events) {
  const spans = events.map((e) => [e.ts, e.ts + e.dur]).sort((a, b) => a[0] - b[0])
  let total = 0
  let [start, end] = [0, -Infinity]
  for (const [from, to] of spans) {
    if (from > end) {
      if (end > start) total += end - start
      ;[start, end] = [from, to]
    } else end = Math.max(end, to)
  }
  if (end > start) total += end - start
  return total / 1000
}

// The page's script and whole main-thread time while the tokens stream in.
async function traced(browser, page, tokens, reference) {
  await browser.startTracing(page, { categories })
  await page.evaluate(streamInPage, [tokens, reference])
  const events = JSON.parse((await browser.stopTracing()).toString()).traceEvents.filter((e) => e.ph === 'X' && e.dur)
  const call = events.find((e) => e.name === 'v8.callFunction')
  const main = events.filter((e) => e.pid === call.pid && e.tid === call.tid)
  return { script: covered(main.filter((e) => scriptEvents.has(e.name))), page: covered(main.filter((e) => e.name === taskEvent)) }
}

async function streamThroughCard(browser, page, url, tokens, shows) {
  await page.goto(url)
  await page.evaluate(() => {
    window.__kwFake.fire('kw:answer-visible', true)
    window.__kwFake.fire('answer-open', null)
  })
  await page.locator('.answer-card').waitFor()
  const took = await traced(browser, page, tokens, false)
  const shown = await page.evaluate((words) => document.querySelector('.answer__body').textContent.includes(words), shows)
  if (!shown) throw new Error('the card showed no answer')
  return took
}

async function streamThroughReference(browser, page, tokens) {
  // A page of no origin: the app's policy would refuse the reference's script.
  await page.goto('about:blank')
  await page.setContent('<div id="answer"></div>')
  await page.addScriptTag({ content: markdownItScript })
  return traced(browser, page, tokens, true)
}

const samples = new Map()
const record = (key, ms) => (samples.get(key) ?? samples.set(key, []).get(key)).push(ms)

describe('answer streamed through the card', () => {
  bench(
    'interleaved rounds',
    async () => {
      const server = await servePage()
      const browser = await chromium.launch(chromiumOptions)
      const problems = []
      try {
        const page = await browser.newPage({ viewport: { width: 980, height: 700 } })
        page.on('pageerror', (e) => problems.push(e.message))
        await page.addInitScript(installFakeShell, { label: 'answer', answers: { 'window|inner_size': { width: 980, height: 520 }, 'window|scale_factor': 1 } })
        for (let round = 0; round < rounds; round += 1)
          for (const [name, shape] of Object.entries(shapes))
            for (const [size, bytes] of Object.entries(sizes)) {
              const tokens = tokensOf(shape, bytes)
              for (const [side, took] of [
                ['ours', await streamThroughCard(browser, page, server.url, tokens, shape.shows)],
                ['reference', await streamThroughReference(browser, page, tokens)],
              ])
                for (const [what, ms] of Object.entries(took)) record(`${name} ${what} ${side} ${size}`, ms)
            }
        if (problems.length) throw new Error(problems.join('\n'))
      } finally {
        await browser.close()
        await server.close()
      }
    },
    { time: 0, iterations: 1, warmupTime: 0, warmupIterations: 0 },
  )
})

afterAll(() => {
  const [small, large] = Object.keys(sizes)
  // Ten times the text: ten times the work when the work is linear. Each round's own pair.
  const growth = (key) => (samples.get(`${key} ${large}`) ?? []).map((ms, i) => ms / samples.get(`${key} ${small}`)[i])
  const rows = []
  for (const name of Object.keys(shapes))
    for (const [what, label] of [
      ['script', 'script'],
      ['page', 'page time'],
    ]) {
      const key = (side) => `${name} ${what} ${side}`
      for (const size of [small, large])
        rows.push({ what: `${name}, ${size} through the card, ${label}`, ours: samples.get(`${key('ours')} ${size}`), reference: samples.get(`${key('reference')} ${size}`) })
      rows.push({ what: `${name}, ${large} / ${small}, ${label} (goal ≤ 12)`, ours: growth(key('ours')), reference: growth(key('reference')), unit: '' })
    }
  printComparisons(rows, 'markdown-it every frame')
})
