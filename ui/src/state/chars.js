// Characters are Unicode scalar values, as the native side counts them: never UTF-16 units.

// Empty or only white space.
export const isBlank = (s) => !s || s.trim() === ''

export const charCount = (text) => Array.from(text).length

// The characters of text from index `from` (in characters) to `to` (exclusive, default end).
export function sliceChars(text, from, to) {
  return Array.from(text).slice(from, to).join('')
}
