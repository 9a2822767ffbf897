// HTML escaping of every text taken from the Markdown.
const entities = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }
const special = /[&<>"']/g

export function escapeHtml(text) {
  return text.replace(special, (c) => entities[c])
}
