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
// After the runs a summary gives each of our figures beside markdown-it's as the native
// benchmarks do (bench/compare.hpp): min / median / max of all the samples of each renderer,
// its own task's and those taken in turns in the other's, and the ratio of the medians,
// ours / reference (below 1: we are faster).
import MarkdownIt from 'markdown-it'
import { afterAll, bench, describe } from 'vitest'
import { renderAnswerMarkdown } from '../src/markdown/index.js'

const markdownIt = new MarkdownIt()
const KB = 1024
const MB = 1024 * KB

const chunk = `=== BRIEF ===
A **token bucket** per client is the usual choice: it allows short bursts while holding the
average rate. The \`rate\` and the \`capacity\` are the two knobs.

- refill at a fixed rate
  - bursts up to the capacity
- reject when the bucket is empty

1. read the counter
2. refill by the elapsed time
3. take one token

\`\`\`python
class TokenBucket:
    def allow(self, now):
        # refill, then take one token
        self.tokens = min(self.capacity, self.tokens + (now - self.stamp) * self.rate)
        if self.tokens >= 1:
            self.tokens -= 1
            return "ok"
        return 'throttled'
\`\`\`

===COMPLEXITY===
O(1) time and memory per client; the shared store adds one round trip.

`

const repeatTo = (text, size) => text.repeat(Math.ceil(size / text.length)).slice(0, size)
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

// ---- the summary, laid out as bench/compare.hpp's table ----

// Nearest-rank percentile, as bench/percentile.hpp.
function percentile(values, q) {
  const sorted = [...values].sort((a, b) => a - b)
  const rank = Math.min(Math.max(Math.ceil(q * sorted.length), 1), sorted.length)
  return sorted[rank - 1]
}

const shown = (value, unit = '') => {
  const number = value.toFixed(value >= 100 ? 0 : value >= 10 ? 1 : 2)
  return unit ? `${number} ${unit}` : number
}

const spread = (values) =>
  values.length === 1
    ? shown(values[0], 'ms')
    : `${shown(Math.min(...values))} / ${shown(percentile(values, 0.5))} / ${shown(Math.max(...values), 'ms')}`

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
  const referenceIs = 'markdown-it'
  const table = []
  for (const [what, oursKey, referenceKey] of comparisons()) {
    const ours = samples.get(oursKey) ?? []
    const reference = samples.get(referenceKey) ?? []
    if (!ours.length || !reference.length) continue
    const referenceMedian = percentile(reference, 0.5)
    table.push({
      what,
      ours: spread(ours),
      reference: spread(reference),
      ratio: referenceMedian > 0 ? (percentile(ours, 0.5) / referenceMedian).toFixed(2) : '-',
      samples: `${ours.length}/${reference.length}`,
    })
  }
  if (!table.length) return
  const width = (key, least) => Math.max(least, ...table.map((r) => r[key].length))
  const whatWidth = width('what', 46)
  const oursWidth = width('ours', 24)
  const referenceWidth = width('reference', 24)
  const line = (what, ours, reference, ratio, count) =>
    `${what.padEnd(whatWidth)} ${ours.padStart(oursWidth)}   ${reference.padEnd(referenceWidth + 1 + referenceIs.length)} ${ratio.padStart(6)} ${count.padStart(9)}`
  const out = ['', line('budget (min / median / max)', 'ours', 'reference', 'ratio', 'samples')]
  for (const r of table)
    out.push(line(r.what, r.ours, `${r.reference.padStart(referenceWidth)} ${referenceIs}`, r.ratio, r.samples))
  console.log(out.join('\n'))
})
