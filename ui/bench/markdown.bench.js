// Render time of the answer renderer beside markdown-it on the same inputs: realistic answers
// of growing size, pathological inputs of 1 MB, and a streamed answer rendered as it arrives.
//
// The two renderers take turns: each task, after each call of its own renderer, calls the
// other one until the other has had as much time, so that whatever else runs on the machine
// falls on both alike. Each task's clock stops while the other renderer runs, so vitest's row
// of a task is its own renderer's time. Every task runs at least 0.5 s of its own renderer and
// at least eight times (four for the slowest, the streamed answer rendered per token, whose
// calls vary by a few per cent).
//
// After the runs a summary gives each of our figures beside markdown-it's (bench/summary.js):
// all the samples of each renderer, its own task's and those taken in turns in the other's.
import MarkdownIt from 'markdown-it'
import { afterAll, bench, describe } from 'vitest'
import { renderAnswerMarkdown } from '../src/markdown/index.js'
import { answerChunk as chunk, printComparisons, repeatTo } from './summary.js'

const markdownIt = new MarkdownIt()
const KB = 1024
const MB = 1024 * KB

const linesTo = (line, size) => repeatTo(`${line}\n`, size)

const realistic = {
  '64 KB answer': repeatTo(chunk, 64 * KB),
  '256 KB answer': repeatTo(chunk, 256 * KB),
  '1 MB answer': repeatTo(chunk, MB),
}

function deepList(size) {
  let text = ''
  for (let depth = 0; text.length < size; depth += 1) text += `${' '.repeat(depth)}- item ${depth}\n`
  return text
}

const pathological = {
  'long "=" lines': linesTo(`${'='.repeat(4000)}x`, MB),
  'unclosed ** and backticks': linesTo('**a `b '.repeat(500), MB),
  'a list ~1,400 levels deep': deepList(MB),
  'a code line of quotes and #': `\`\`\`\n${repeatTo(`"'#\\'"`, MB)}\n\`\`\``,
  'no line feeds': repeatTo('word **bold** `code` ', MB),
}

const options = { time: 500, iterations: 8, warmupTime: 200, warmupIterations: 1 }
// About 1.7 s a call, after the other groups have warmed the renderers up.
const slowOptions = { time: 0, iterations: 4, warmupTime: 0, warmupIterations: 0 }

// Every sample of each renderer of each comparison, in ms, the warm-up's left out.
const samples = new Map()
const samplesOf = (key) => {
  if (!samples.has(key)) samples.set(key, [])
  return samples.get(key)
}

function timed(fn) {
  const start = performance.now()
  fn()
  return performance.now() - start
}

// Two tasks, ours and the reference's, each taking the other renderer in turns.
function benchInTurns(group, sides, taskOptions = options) {
  const lists = sides.map(({ name }) => samplesOf(`${group} > ${name}`))
  for (const [own, other] of [
    [0, 1],
    [1, 0],
  ]) {
    let recording = false
    let ownTime = 0
    let otherTime = 0
    let paused = 0
    // Async, so that tinybench does not make an untimed call of its own to find out.
    const task = async () => {
      const took = timed(sides[own].fn)
      if (!recording) return
      lists[own].push(took)
      ownTime += took
      const start = performance.now()
      while (otherTime < ownTime) {
        const t = timed(sides[other].fn)
        lists[other].push(t)
        otherTime += t
      }
      paused += performance.now() - start
    }
    const hooks = {
      now: () => performance.now() - paused,
      setup: (_task, mode) => {
        recording = mode === 'run'
        ownTime = 0
        otherTime = 0
      },
      teardown: () => {
        recording = false
      },
    }
    bench(sides[own].name, task, { ...taskOptions, ...hooks })
  }
}

for (const [name, text] of Object.entries({ ...realistic, ...pathological })) {
  describe(name, () => {
    benchInTurns(name, [
      { name: 'renderAnswerMarkdown', fn: () => renderAnswerMarkdown(text, false) },
      { name: 'markdown-it', fn: () => markdownIt.render(text) },
    ])
  })
}

// A 20 KB answer in 5-byte tokens. The card renders at most once per display frame; at the
// service's pace of about three tokens per 16 ms frame, that is every third token.
const streamed = repeatTo(chunk, 20 * KB)
const tokens = streamed.match(/[^]{1,5}/g)
const tokensPerFrame = 3

function renderEvery(step, render) {
  let text = ''
  tokens.forEach((token, i) => {
    text += token
    if ((i + 1) % step === 0 || i === tokens.length - 1) render(text, i < tokens.length - 1)
  })
}

const streamedGroup = '20 KB answer streamed in 5-byte tokens'
const streamedWays = [
  ['per token', (render) => () => renderEvery(1, render), slowOptions],
  ['per frame', (render) => () => renderEvery(tokensPerFrame, render), options],
  ['once at the end', (render) => () => render(streamed, false), options],
]
describe(streamedGroup, () => {
  for (const [how, way, taskOptions] of streamedWays)
    benchInTurns(
      streamedGroup,
      [
        { name: `renderAnswerMarkdown ${how}`, fn: way(renderAnswerMarkdown) },
        { name: `markdown-it ${how}`, fn: way((t) => markdownIt.render(t)) },
      ],
      taskOptions,
    )
})

// ---- the summary ----

function comparisons() {
  const rows = []
  for (const name of Object.keys({ ...realistic, ...pathological }))
    rows.push([`render ${name}`, `${name} > renderAnswerMarkdown`, `${name} > markdown-it`])
  for (const [how] of streamedWays)
    rows.push([
      `20 KB answer streamed, rendered ${how}`,
      `${streamedGroup} > renderAnswerMarkdown ${how}`,
      `${streamedGroup} > markdown-it ${how}`,
    ])
  return rows
}

afterAll(() => {
  printComparisons(
    comparisons().map(([what, oursKey, referenceKey]) => ({ what, ours: samples.get(oursKey), reference: samples.get(referenceKey) })),
    'markdown-it',
  )
})
