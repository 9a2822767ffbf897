// The second press of a double-click acts only on the control its first press was on. When the
// layout moves between the two presses (a banner closed, a menu or a tray row gone, captions
// giving way), the pointer has stayed where it was and the second press would act on whatever
// came under it: the power button under a banner's close button, the next row's remove button.
// A control marked `data-press-once` acts on the first press of a double-click only: its action
// changes what it acts on (delete, clear), so a second press would act on something else, the
// next answer under the same delete button.
import { geometry } from './geometry.js'

// Where the pointer has to stay, on either axis, for a press to continue a double-click.
export const doubleClickSlopPx = 5

const controls = "button, input, select, textarea, a, label, [role='button']"
const controlOf = (target) => target?.closest?.(controls) ?? null
const actsOnce = (control) => control?.dataset?.pressOnce != null

// The press handler decides; the mouse events of a press it ignores, up to the next press, go
// nowhere. Listens on `host` (the page's window) in the capture phase, before anything else.
export function usePressGuard(host, dom) {
  let chain = null // the first press's control, and where and when the latest press was
  let ignoring = false

  // A click with no press count comes from the keyboard or a script, never from the pointer.
  const swallow = (e) => {
    if (!ignoring || e.detail === 0) return
    e.preventDefault()
    e.stopImmediatePropagation()
  }

  const press = (e) => {
    if (e.button !== 0) return
    const near =
      chain != null &&
      e.timeStamp - chain.at <= geometry.doubleClickMs &&
      Math.abs(e.screenX - chain.x) <= doubleClickSlopPx &&
      Math.abs(e.screenY - chain.y) <= doubleClickSlopPx
    const control = controlOf(e.target)
    if (!near) chain = { control }
    Object.assign(chain, { x: e.screenX, y: e.screenY, at: e.timeStamp })
    ignoring = control !== chain.control || (near && actsOnce(control))
    swallow(e)
  }

  dom.add(host, 'mousedown', press, true)
  for (const type of ['mouseup', 'click', 'dblclick']) dom.add(host, type, swallow, true)
}
