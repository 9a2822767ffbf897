// Counts the renderer's work on one input at two sizes and posts both counts. The work has
// two parts. What the string and array operations it calls have to look at: every character
// a search passes, every character a slice, split, replacement or join produces or reads,
// every character read one by one. And what its own code runs: V8's block coverage counts
// every call of its functions and every pass through each branch and loop body, so a plain
// loop over `text[j]` counts as it runs although it calls nothing. It runs in a worker of its
// own, whose built-in prototypes can be wrapped without touching the test's, and which the
// test can give up on when a render never ends (the work inside a regular expression is not
// counted: a backtracking pattern shows as a render that does not finish).
import { Session } from 'node:inspector/promises'
import { parentPort, workerData } from 'node:worker_threads'

let work = 0
let inside = false
const len = (v) => (typeof v === 'string' || Array.isArray(v) ? v.length : 0)
const searched = (s, [needle, from = 0], found) => (found < 0 ? len(s) : found + len(needle)) - Math.max(0, from)
const perCall = (cost) => () => cost

// What each operation costs, from its receiver, its arguments and its result.
const costs = [
  [String.prototype, {
    at: perCall(1), charAt: perCall(1), charCodeAt: perCall(1), codePointAt: perCall(1),
    indexOf: searched,
    lastIndexOf: (s) => len(s),
    includes: (s) => len(s),
    startsWith: (s, [p]) => len(p),
    endsWith: (s, [p]) => len(p),
    slice: (s, a, r) => len(r), substring: (s, a, r) => len(r), substr: (s, a, r) => len(r),
    split: (s) => len(s),
    replace: (s, a, r) => len(s) + len(r), replaceAll: (s, a, r) => len(s) + len(r),
    trim: (s) => len(s), trimStart: (s) => len(s), trimEnd: (s) => len(s),
    toLowerCase: (s) => len(s), toUpperCase: (s) => len(s),
    repeat: (s, a, r) => len(r), padStart: (s, a, r) => len(r), padEnd: (s, a, r) => len(r),
    concat: (s, a, r) => len(r),
    match: (s) => len(s), matchAll: (s) => len(s), search: (s) => len(s),
  }],
  [Array.prototype, {
    join: (a, args, r) => len(r) + a.length,
    indexOf: (a, args, found) => (found < 0 ? a.length : found + 1),
    lastIndexOf: (a) => a.length,
    includes: (a) => a.length,
    slice: (a, args, r) => r.length + 1, splice: (a) => a.length,
    concat: (a, args, r) => r.length,
    map: (a) => a.length, filter: (a) => a.length, forEach: (a) => a.length,
    some: (a) => a.length, every: (a) => a.length, find: (a) => a.length, findIndex: (a) => a.length,
    reduce: (a) => a.length, flatMap: (a, args, r) => a.length + r.length,
    push: (a, args) => args.length,
  }],
  [RegExp.prototype, {
    exec: (re, [s]) => len(s), test: (re, [s]) => len(s),
    [Symbol.split]: (re, [s]) => len(s), [Symbol.replace]: (re, [s]) => len(s),
    [Symbol.match]: (re, [s]) => len(s), [Symbol.matchAll]: (re, [s]) => len(s),
  }],
]

// A callback the renderer hands a built-in (map, replace with a function) is the
// renderer's own code: what it calls counts.
function asOwnWork(arg) {
  if (typeof arg !== 'function') return arg
  return function (...args) {
    const was = inside
    inside = false
    try {
      return arg.apply(this, args)
    } finally {
      inside = was
    }
  }
}

// The work of one call of `run`, counted while it runs.
function counted(run) {
  const saved = []
  for (const [proto, table] of costs)
    for (const name of Reflect.ownKeys(table)) {
      const original = proto[name]
      const cost = table[name]
      saved.push([proto, name, original])
      proto[name] = function (...args) {
        // A built-in calls others inside (a split by a pattern calls exec): only the
        // renderer's own calls count, also those of the callbacks it hands a built-in.
        if (inside) return original.apply(this, args)
        inside = true
        try {
          const result = original.apply(this, args.map(asOwnWork))
          work += cost(typeof this === 'string' || this instanceof String ? String(this) : this, args, result)
          return result
        } finally {
          inside = false
        }
      }
    }
  work = 0
  try {
    run()
  } finally {
    for (const [proto, name, original] of saved) proto[name] = original
  }
  return work
}

// The renderer is loaded once block coverage is on, so that its code is compiled with the
// counters; each take of the coverage resets them.
const session = new Session()
session.connect()
await session.post('Profiler.enable')
await session.post('Profiler.startPreciseCoverage', { callCount: true, detailed: true })
const ownCode = new URL('../../src/', import.meta.url).href
const { renderAnswerMarkdown } = await import('../../src/markdown/index.js')

// The sum of the counts of every block of the renderer's code run since the last take.
async function blocksRun() {
  const { result } = await session.post('Profiler.takePreciseCoverage')
  let runs = 0
  for (const script of result)
    if (script.url.startsWith(ownCode)) for (const fn of script.functions) for (const range of fn.ranges) runs += range.count
  return runs
}

const { inputs } = workerData
const lookup = () => ({ status: 'pending' })
const counts = []
for (const markdown of inputs) {
  await blocksRun()
  const calls = counted(() => renderAnswerMarkdown(markdown, true, lookup))
  counts.push(calls + (await blocksRun()))
}
parentPort.postMessage(counts)
