// The toolbar's pure parts: the meter's bar heights, the window drag from the toolbar's own
// surface, the display that screenshots capture, and the room the status line gets.

export const meterWeights = [0.55, 1, 0.75, 0.95, 0.6]

// From 3 px (silence) to 16 px; not rounded.
export function meterHeights(level, active) {
  const l = active ? level : 0
  return meterWeights.map((w) => 3 + Math.min(1, l * w) * 13)
}

export const dragThresholdPx = 5
const controls = "button, input, select, a, [role='button']"

// The toolbar root's mousedown handler: a press outside its controls that travels 5 px on
// either axis drags the window, once.
export function createPillDrag(startDrag, host = globalThis) {
  return function trackPillDrag(e) {
    if (e.button !== 0 || e.target?.closest?.(controls)) return
    const x = e.clientX
    const y = e.clientY
    const stop = () => {
      host.removeEventListener('mousemove', move)
      host.removeEventListener('mouseup', stop)
    }
    const move = (m) => {
      if (Math.abs(m.clientX - x) < dragThresholdPx && Math.abs(m.clientY - y) < dragThresholdPx) return
      stop()
      startDrag()
    }
    host.addEventListener('mousemove', move)
    host.addEventListener('mouseup', stop)
  }
}

export const fallbackDisplays = () => [{ index: 1, label: 'Main display', isMain: true }]

// The display to use when the chosen one is not in the list: the main one, else 1.
export function validDisplay(chosen, displays) {
  if (displays.some((d) => d.index === chosen)) return chosen
  return displays.find((d) => d.isMain)?.index ?? 1
}

// What gives way, in this order, while the status line has no room for its whole text: first
// the key captions beside the button labels, then the labels beside the icons. Each step
// keeps the ones before it.
export const statusRoomSteps = ['pill--no-hints', 'pill--icons']

// Puts the toolbar at the first step at which the status shows whole, measured on the page as
// it is laid out; at the last step when none does, and the text then ends in an ellipsis.
export function fitStatus(pill, message) {
  pill.classList.remove(...statusRoomSteps)
  for (const step of statusRoomSteps) {
    if (message.scrollWidth <= message.clientWidth) return
    pill.classList.add(step)
  }
}
