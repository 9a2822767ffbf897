// What the page's benchmarks share: the realistic answer they are made of, and the summary
// table laid out as the native benchmarks print theirs (bench/compare.hpp): min / median /
// max of each side's samples and the ratio of the medians, ours / reference (below 1: we
// are faster).

export const answerChunk = `=== BRIEF ===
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

export const repeatTo = (text, size) => text.repeat(Math.ceil(size / text.length)).slice(0, size)

const code = answerChunk.slice(answerChunk.indexOf('class TokenBucket'), answerChunk.lastIndexOf('```'))

// Answers of one shape each: one of many blocks, and three that are one block growing for the
// whole stream. Each begins with `start` and repeats `repeat` to its size; `shows` are words
// the end of it shows.
export const answerShapes = {
  'an answer of many blocks': { start: '', repeat: answerChunk, shows: 'round trip' },
  'one code block': { start: `\`\`\`python\n${code.slice(0, code.indexOf('    def'))}`, repeat: code.slice(code.indexOf('    def')), shows: 'throttled' },
  'one list': {
    start: '',
    repeat: '- refill the **bucket** at a fixed `rate`, one token per tick\n  - bursts up to the capacity, then one request per token\n1. read the counter\n',
    shows: 'read the counter',
  },
  'one paragraph': {
    start: '',
    repeat: 'A **token bucket** per client is the usual choice: it allows short bursts while holding the\naverage rate, and the `rate` and the `capacity` are the two knobs to set for it.\n',
    shows: 'two knobs',
  },
}

export const shapeText = ({ start, repeat }, size) => start + repeatTo(repeat, size - start.length)

// Nearest-rank percentile, as bench/percentile.hpp.
export function percentile(values, q) {
  const sorted = [...values].sort((a, b) => a - b)
  const rank = Math.min(Math.max(Math.ceil(q * sorted.length), 1), sorted.length)
  return sorted[rank - 1]
}

const shown = (value, unit) => {
  const number = value.toFixed(value >= 100 ? 0 : value >= 10 ? 1 : 2)
  return unit ? `${number} ${unit}` : number
}

const spread = (values, unit) =>
  values.length === 1
    ? shown(values[0], unit)
    : `${shown(Math.min(...values), '')} / ${shown(percentile(values, 0.5), '')} / ${shown(Math.max(...values), unit)}`

// Rows of {what, ours, reference, unit = 'ms'}, each side a list of samples.
export function printComparisons(rows, referenceIs) {
  const table = []
  for (const { what, ours = [], reference = [], unit = 'ms' } of rows) {
    if (!ours.length || !reference.length) continue
    const referenceMedian = percentile(reference, 0.5)
    table.push({
      what,
      ours: spread(ours, unit),
      reference: spread(reference, unit),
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
  for (const r of table) out.push(line(r.what, r.ours, `${r.reference.padStart(referenceWidth)} ${referenceIs}`, r.ratio, r.samples))
  console.log(out.join('\n'))
}
