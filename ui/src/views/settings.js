// The settings panel's pure parts: where the directions menu opens, and the stored
// directions read against the service's list.

const gap = 5
const margin = 8
const flipThreshold = 120

// trigger {top, bottom, right, width}, viewport {width, height}, options {minWidth, maxHeight}.
export function placePopover(trigger, viewport, { minWidth, maxHeight }) {
  const below = viewport.height - trigger.bottom - gap - margin
  const above = trigger.top - gap - margin
  const side = below >= Math.min(maxHeight, flipThreshold) || below >= above ? 'below' : 'above'
  const width = Math.max(minWidth, trigger.width)
  return {
    side,
    width,
    maxHeight: Math.max(0, Math.min(maxHeight, side === 'below' ? below : above)),
    left: Math.max(margin, Math.min(trigger.right - width, viewport.width - width - margin)),
    top: side === 'below' ? trigger.bottom + gap : null,
    bottom: side === 'above' ? viewport.height - trigger.top + gap : null,
  }
}

// Stored directions (keys or names, any letter case) as keys of the list: unknown ones
// dropped, repeats dropped. Null when nothing changes (also while either side is empty).
export function normaliseDirections(stored, list) {
  if (stored.length === 0 || list.length === 0) return null
  const byText = new Map()
  for (const d of list) {
    byText.set(String(d.key).toLowerCase(), d.key)
    byText.set(String(d.name).toLowerCase(), d.key)
  }
  const keys = []
  for (const s of stored) {
    const key = byText.get(String(s).toLowerCase())
    if (key !== undefined && !keys.includes(key)) keys.push(key)
  }
  const same = keys.length === stored.length && keys.every((k, i) => k === stored[i])
  return same ? null : keys
}

// The chosen keys by their names; a key the list does not know shows as it is.
export function directionsLabel(keys, list) {
  const names = new Map(list.map((d) => [d.key, d.name]))
  return keys.map((k) => names.get(k) ?? k).join(', ')
}

// The longest delay a timer takes: a longer one fires at once.
export const maxTimerMs = 2 ** 31 - 1

// How long to wait before looking at the pass again, or null once it has ended.
export function passCheckDelay(passEndMs, nowMs) {
  const left = passEndMs - nowMs
  return left > 0 ? Math.min(left, maxTimerMs) : null
}
