import { ref } from 'vue'
import { readStored, storageKeys, tellUnreadable, writeStored } from './storage.js'
import { textTables, textsEn } from './texts.js'

const isLocale = (v) => v === 'en' || v === 'ru'

export function storedLocale() {
  const v = readStored(storageKeys.locale)
  if (isLocale(v)) return v
  if (v != null) tellUnreadable(storageKeys.locale, 'is neither "en" nor "ru"')
  return 'ru'
}

export const locale = ref(storedLocale())

export { isLocale }

export function setLocale(v) {
  locale.value = v
  writeStored(storageKeys.locale, v)
}

const has = (table, key) => Object.prototype.hasOwnProperty.call(table, key)

// The key's text in the current language, else in English, else the key itself (which lets a
// finished text pass through unchanged).
export function t(key) {
  const table = textTables[locale.value] ?? textsEn
  if (has(table, key)) return table[key]
  if (has(textsEn, key)) return textsEn[key]
  return key
}

// Error codes ("#…") show as their text; readable native texts show unchanged.
export function localizeCode(text) {
  if (typeof text !== 'string' || !text.startsWith('#')) return text
  const key = `core.${text}`
  const found = t(key)
  return found !== key ? found : text
}

// "POST /auth/refresh → 503 Service Unavailable": a request the service answered with a
// status of its own trouble (5xx) or of too many requests (429).
const serviceTrouble = /^[A-Z]+ \/\S* \u2192 (5\d\d|429) /

// A failure as the page tells it, whichever place shows it: a service out of reach
// ("network: …"), a reply that could not be read ("bad response: …") or a service in trouble
// in the interface language, a code by its text, any other readable text unchanged. A
// failure without a text counts as out of reach.
export function failureText(e) {
  if (typeof e !== 'string' || e.startsWith('network: ')) return localizeCode('#network')
  if (e.startsWith('bad response: ')) return localizeCode('#bad-response')
  if (serviceTrouble.test(e)) return localizeCode('#service-unavailable')
  return localizeCode(e)
}
