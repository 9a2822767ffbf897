// Characters are Unicode scalar values, as the native side counts them: never UTF-16 units.
// White space is Unicode's White_Space property: U+0085 and the line and paragraph separators
// are white space, U+FEFF (a byte order mark, not a blank) is not. String.prototype.trim uses
// another set (it strips U+FEFF and keeps U+0085), so the page trims only through trim().

const whiteSpace = new Set([
  0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x20, 0x85, 0xa0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
  0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000,
])

// Every White_Space character lies in the Basic Multilingual Plane, so a UTF-16 unit test is exact.
export const isWhiteSpaceUnit = (unit) => whiteSpace.has(unit)

// White space removed from both ends. Two scans, linear in the text's length.
export function trim(text) {
  let start = 0
  let end = text.length
  while (start < end && whiteSpace.has(text.charCodeAt(start))) start += 1
  while (end > start && whiteSpace.has(text.charCodeAt(end - 1))) end -= 1
  return start === 0 && end === text.length ? text : text.slice(start, end)
}

// The index of the first character at or after `from` that is not white space.
export function skipWhiteSpace(text, from = 0) {
  let i = from
  while (i < text.length && whiteSpace.has(text.charCodeAt(i))) i += 1
  return i
}

// Empty or only white space.
export const isBlank = (s) => !s || trim(s) === ''

// Every run of white space made one blank, and the ends trimmed.
export function collapseWhiteSpace(text) {
  const words = []
  let start = -1
  for (let i = 0; i <= text.length; i += 1) {
    const blank = i === text.length || whiteSpace.has(text.charCodeAt(i))
    if (blank && start >= 0) {
      words.push(text.slice(start, i))
      start = -1
    } else if (!blank && start < 0) {
      start = i
    }
  }
  return words.join(' ')
}

// The direction controls: embeddings, overrides, isolates and the direction marks, which
// reorder the text around them. Code shows them as marks, and so does a text from outside.
export const directionControls = '\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069'

// What a text from outside (an error the service sent) holds that would act instead of show:
// the C0 and C1 controls and DEL, a tab and a line feed excepted, and the direction controls.
const controlsInText = new RegExp(`[\\u0000-\\u0008\\u000b-\\u001f\\u007f-\\u009f${directionControls}]`, 'g')

// The mark that stands for a control character: its code point, as "U+202E".
export const controlMark = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`

// The text in runs: plain ones as they are, and one for each control character, named.
export function markControls(text) {
  const parts = []
  let from = 0
  for (const m of text.matchAll(controlsInText)) {
    if (m.index > from) parts.push({ text: text.slice(from, m.index), mark: false })
    parts.push({ text: controlMark(m[0]), mark: true })
    from = m.index + 1
  }
  if (from < text.length) parts.push({ text: text.slice(from), mark: false })
  return parts
}

// The same as one plain text, where marks cannot be drawn (a tooltip).
export const showControls = (text) => markControls(text).map((p) => p.text).join('')

export const charCount = (text) => {
  let n = 0
  for (const _ of text) n += 1
  return n
}

// The characters of text from index `from` (in characters) to `to` (exclusive, default end).
export function sliceChars(text, from, to) {
  return Array.from(text).slice(from, to).join('')
}

// At most `max` characters, and an ellipsis after them when the text was longer. Only the
// characters kept are walked, so a text of megabytes costs no more than a short one.
export function cutChars(text, max) {
  let end = 0
  for (let n = 0; n < max && end < text.length; n += 1) end += text.codePointAt(end) > 0xffff ? 2 : 1
  return end < text.length ? `${text.slice(0, end)}…` : text
}
