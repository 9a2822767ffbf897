// Window geometry of the page, in logical pixels. Pure functions: the root component measures
// the elements and reads the windows, these decide sizes and positions.

export const geometry = {
  overlayWidth: 980,
  answerHeight: 520,
  emptyAnswerHeight: 220,
  settingsHeight: 560,
  margin: 6,
  contentGap: 8,
  windowGap: 8,
  monitorMargin: 12,
  topFallback: 44,
  pointerHoldMs: 1500,
  // The longest double-click of the platform the program was designed for (GTK's is 400 ms).
  doubleClickMs: 500,
  ownResizeTolerance: 2,
}

// The overlay's height for its content; null when the element to measure is missing.
// `login`, `top`, `content` and `menuBottom` are element heights (bottom edge for the menu).
export function overlayHeight({ view, login, top, content = 0, menuBottom = null }) {
  const { margin, contentGap } = geometry
  if (view === 'loading') return margin + geometry.topFallback + margin
  if (view === 'login') return login == null ? null : margin + Math.ceil(login) + margin
  if (top == null) return null
  const c = Math.ceil(content)
  let height = margin + Math.ceil(top) + (c > 0 ? contentGap + c : 0) + margin
  if (menuBottom != null) height = Math.max(height, Math.ceil(menuBottom) + margin)
  return height
}

// Where a window of the given height goes under the overlay: below its top column, or above
// the overlay when it would pass the monitor's bottom margin, else pinned inside the monitor.
// `overlay` is {x, y, scale} in physical pixels; `monitor` is the shell's monitor or null.
export function placeUnder({ overlay, monitor, top, height }) {
  const { windowGap, monitorMargin } = geometry
  const ox = overlay.x / overlay.scale
  const oy = overlay.y / overlay.scale
  const t = top == null ? geometry.topFallback : Math.ceil(top)
  let y = oy + t + windowGap
  if (monitor) {
    const mTop = monitor.position.y / monitor.scaleFactor
    const mBottom = mTop + monitor.size.height / monitor.scaleFactor
    if (y + height > mBottom - monitorMargin) {
      const above = oy - height - windowGap
      y = above >= mTop + monitorMargin ? above : Math.max(mTop + monitorMargin, mBottom - monitorMargin - height)
    }
  }
  return { x: Math.round(ox), y: Math.round(y) }
}

// Where the overlay goes when the content above its toolbar grew (`shift` > 0) or shrank by
// `shift` logical pixels: as far up or down, so that the toolbar stays where it is on screen;
// growing, not past the top of the monitor's work area (a window already above it stays).
// `overlay` is {x, y, scale} in physical pixels; `monitor` is the shell's monitor or null.
export function keepToolbarPlace({ overlay, monitor, shift }) {
  const x = overlay.x / overlay.scale
  const y = overlay.y / overlay.scale
  let to = y - shift
  if (shift > 0 && monitor) {
    const area = monitor.workArea ?? monitor
    to = Math.max(to, Math.min(y, area.position.y / monitor.scaleFactor))
  }
  return { x, y: to }
}

// The overlay's width in logical pixels, or the default when it cannot be read.
export function logicalWidth(physicalWidth, scale) {
  const w = Math.round(physicalWidth / scale)
  return Number.isFinite(w) && w > 0 ? w : geometry.overlayWidth
}

// A resize within the tolerance of the size the page set itself is the page's own.
export function isOwnResize(size, lastSet) {
  const tol = geometry.ownResizeTolerance
  return Math.abs(size.w - lastSet.w) <= tol && Math.abs(size.h - lastSet.h) <= tol
}
