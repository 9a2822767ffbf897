// The small keyword highlighter of code blocks: one indexed pass over the raw code, escaping
// as it writes (direction controls become marks). At each position a comment ("#" to the end
// of the line), then a string (a quote to the nearest same quote on its line), then a keyword
// is tried; what matched is not scanned again. Works the same for every language.
import { escapeCode } from './escape.js'

const keywords = new Set([
  'def', 'return', 'import', 'from', 'class', 'if', 'else', 'elif', 'for', 'while', 'try', 'except',
  'with', 'as', 'lambda', 'yield', 'async', 'await', 'None', 'True', 'False',
])

const isWordUnit = (c) => (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95

const span = (cls, text) => `<span class="${cls}">${escapeCode(text)}</span>`

export function highlightCode(code) {
  const n = code.length
  let html = ''
  let plainFrom = 0
  let lineEnd = -1
  // The next position of each quote and of a line feed at or after a point, found once and
  // reused until the scan passes it: every search moves forward only.
  const next = { '"': -1, "'": -1 }
  const nextOf = (ch, from) => {
    if (next[ch] !== Infinity && next[ch] < from) {
      const at = code.indexOf(ch, from)
      next[ch] = at < 0 ? Infinity : at
    }
    return next[ch]
  }
  const flushPlain = (to) => {
    if (to > plainFrom) html += escapeCode(code.slice(plainFrom, to))
  }

  let i = 0
  while (i < n) {
    if (i > lineEnd) {
      lineEnd = code.indexOf('\n', i)
      if (lineEnd < 0) lineEnd = n
    }
    const ch = code[i]
    if (ch === '#') {
      flushPlain(i)
      html += span('tok-com', code.slice(i, lineEnd))
      i = plainFrom = lineEnd
      continue
    }
    if (ch === '"' || ch === "'") {
      const close = nextOf(ch, i + 1)
      if (close < lineEnd) {
        flushPlain(i)
        html += span('tok-str', code.slice(i, close + 1))
        i = plainFrom = close + 1
        continue
      }
      i += 1
      continue
    }
    if (isWordUnit(code.charCodeAt(i))) {
      let end = i + 1
      while (end < n && isWordUnit(code.charCodeAt(end))) end += 1
      // Words are taken whole, so a keyword stands as a whole word.
      const word = code.slice(i, end)
      if (keywords.has(word)) {
        flushPlain(i)
        html += span('tok-kw', word)
        i = plainFrom = end
        if (word === 'def') i = plainFrom = functionName(code, end, (name) => (html += ` ${span('tok-fn', name)}`))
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
function functionName(code, at, emit) {
  if (code[at] !== ' ' || !isWordUnit(code.charCodeAt(at + 1))) return at
  let end = at + 2
  while (end < code.length && isWordUnit(code.charCodeAt(end))) end += 1
  const name = code.slice(at + 1, end)
  if (keywords.has(name)) return at
  emit(name)
  return end
}
