// Guarded access to the page's local storage: a store that cannot be read or written behaves
// as empty, and a failed write is dropped. A store that cannot be read, or a stored record that
// is not one, is told once per key on the console (which reaches the program's log), so that
// settings that went back to their defaults leave a trace.
import { isBlank } from './chars.js'

export const storageKeys = {
  settings: 'kw-settings',
  locale: 'ui-locale',
  screenshotDisplay: 'kw-screenshot-display',
  answerSize: 'kw-answer-size',
}

const told = new Set()

export function tellUnreadable(key, why) {
  if (told.has(key)) return
  told.add(key)
  console.warn(`local storage: ${key} ${why}; the defaults are used`)
}

export function readStored(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null
  } catch (e) {
    tellUnreadable(key, `cannot be read (${e?.name ?? e})`)
    return null
  }
}

export function writeStored(key, value) {
  try {
    globalThis.localStorage?.setItem(key, value)
  } catch {
    // A full or refused store keeps the choice for this page only.
  }
}

function readJson(key) {
  const text = readStored(key)
  if (text == null) return undefined
  try {
    return JSON.parse(text)
  } catch {
    tellUnreadable(key, 'is not JSON')
    return undefined
  }
}

// The display chosen for screenshots: a whole number from 1, else the main display 1.
export function readDisplayIndex() {
  const text = readStored(storageKeys.screenshotDisplay)
  if (text == null) return 1
  const n = isBlank(text) ? NaN : Number(text)
  if (Number.isInteger(n) && n > 0 && n <= 0xffffffff) return n
  tellUnreadable(storageKeys.screenshotDisplay, 'is not a display number')
  return 1
}

export function writeDisplayIndex(index) {
  writeStored(storageKeys.screenshotDisplay, String(index))
}

export const defaultAnswerSize = Object.freeze({ w: 980, h: 520 })

const isSize = (v) => typeof v === 'number' && Number.isFinite(v) && v > 0

export function readAnswerSize() {
  const v = readJson(storageKeys.answerSize)
  if (v && typeof v === 'object' && isSize(v.w) && isSize(v.h)) return { w: v.w, h: v.h }
  if (v !== undefined) tellUnreadable(storageKeys.answerSize, 'is not a size')
  return { ...defaultAnswerSize }
}

export function writeAnswerSize(size) {
  writeStored(storageKeys.answerSize, JSON.stringify({ w: size.w, h: size.h }))
}

export { readJson }
