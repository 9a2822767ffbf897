const pad2 = (n) => String(n).padStart(2, '0')

export function formatClock(s) {
  return `${pad2(Math.floor(s / 60))}:${pad2(s % 60)}`
}

export function formatBalance(s) {
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  return h > 0 ? `${h} h ${m} m` : `${m} m`
}

// The pass end in Moscow time, whatever the computer's zone; the date in the web view's own
// locale (not the interface language).
const passZone = 'Europe/Moscow'

export function formatPassEnd(ms) {
  const when = new Date(ms)
  const date = new Intl.DateTimeFormat(undefined, {
    timeZone: passZone,
    day: 'numeric',
    month: 'short',
    year: 'numeric',
  }).format(when)
  const time = new Intl.DateTimeFormat('en-GB', {
    timeZone: passZone,
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
  }).format(when)
  return `${date}, ${time} МСК`
}
