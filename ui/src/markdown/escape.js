// HTML escaping of every text taken from the Markdown.
import { controlMark, directionControls } from '../state/chars.js'

const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
const special = /[&<>"']/g

export function escapeHtml(text) {
  return text.replace(special, (c) => entities[c])
}

// Code is read to be typed, in the order it runs: a control that would reorder the text
// around it (embeddings, overrides, isolates, the direction marks) shows as a mark naming it.
const specialInCode = new RegExp(`[&<>"'${directionControls}]`, 'g')
const directionMark = (c) => `<span class="bidi-mark">${controlMark(c)}</span>`

export function escapeCode(text) {
  return text.replace(specialInCode, (c) => entities[c] ?? directionMark(c))
}
