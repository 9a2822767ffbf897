// HTML escaping of every text taken from the Markdown.
const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
const special = /[&<>"']/g

export function escapeHtml(text) {
  return text.replace(special, (c) => entities[c])
}

// Code is read to be typed, in the order it runs: a control that would reorder the text
// around it (embeddings, overrides, isolates, the direction marks) shows as a mark naming it.
const specialInCode = /[&<>"'\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g
const directionMark = (c) => `<span class="bidi-mark">U+${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}</span>`

export function escapeCode(text) {
  return text.replace(specialInCode, (c) => entities[c] ?? directionMark(c))
}
