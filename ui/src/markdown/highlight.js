// The small keyword highlighter of code blocks: one indexed pass over each raw line, escaping
// as it writes (direction controls become marks). At each position a comment ("#" to the end
// of the line), then a string (a quote to the nearest same quote on its line), then a keyword
// is tried; what matched is not scanned again. Works the same for every language. Nothing
// reaches past the end of a line, so a line starts with nothing open and is highlighted on its
// own: a growing code block highlights each line once, as it arrives.
import { escapeCode } from './escape.js'

const keywords = new Set([
  'def', 'return', 'import', 'from', 'class', 'if', 'else', 'elif', 'for', 'while', 'try', 'except',
  'with', 'as', 'lambda', 'yield', 'async', 'await', 'None', 'True', 'False',
])

const isWordUnit = (c) => (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95

const span = (cls, text) => `<span class="${cls}">${escapeCode(text)}</span>`

export const highlightCode = (code) => code.split('\n').map(highlightLine).join('\n')

// One line of code, without its line feed.
export function highlightLine(line) {
  const n = line.length
  let html = ''
  let plainFrom = 0
  // The next position of each quote at or after a point, found once and reused until the
  // scan passes it: every search moves forward only.
  const next = { '"': -1, "'": -1 }
  const nextOf = (ch, from) => {
    if (next[ch] !== Infinity && next[ch] < from) {
      const at = line.indexOf(ch, from)
      next[ch] = at < 0 ? Infinity : at
    }
    return next[ch]
  }
  const flushPlain = (to) => {
    if (to > plainFrom) html += escapeCode(line.slice(plainFrom, to))
  }

  let i = 0
  while (i < n) {
    const ch = line[i]
    if (ch === '#') {
      flushPlain(i)
      html += span('tok-com', line.slice(i))
      i = plainFrom = n
      continue
    }
    if (ch === '"' || ch === "'") {
      const close = nextOf(ch, i + 1)
      if (close < n) {
        flushPlain(i)
        html += span('tok-str', line.slice(i, close + 1))
        i = plainFrom = close + 1
        continue
      }
      i += 1
      continue
    }
    if (isWordUnit(line.charCodeAt(i))) {
      let end = i + 1
      while (end < n && isWordUnit(line.charCodeAt(end))) end += 1
      // Words are taken whole, so a keyword stands as a whole word.
      const word = line.slice(i, end)
      if (keywords.has(word)) {
        flushPlain(i)
        html += span('tok-kw', word)
        i = plainFrom = end
        if (word === 'def') i = plainFrom = functionName(line, end, (name) => (html += ` ${span('tok-fn', name)}`))
        continue
      }
      i = end
      continue
    }
    i += 1
  }
  flushPlain(n)
  return html
}

// After "def": exactly one space and a word that is no keyword is the function's name.
function functionName(line, at, emit) {
  if (line[at] !== ' ' || !isWordUnit(line.charCodeAt(at + 1))) return at
  let end = at + 2
  while (end < line.length && isWordUnit(line.charCodeAt(end))) end += 1
  const name = line.slice(at + 1, end)
  if (keywords.has(name)) return at
  emit(name)
  return end
}
